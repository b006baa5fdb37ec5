#pragma once
// How one log event becomes one line of the log file (the layout is in docs/formats/log_file.md):
//   2026-12-14T16:03:04.123456Z  INFO ThreadId(01) vorndb: /src/lib/start.cpp:42: Message name="text" ms=7
// Control characters in the message and in display values are written as escapes, so that every event stays
// one line and no terminal control sequence reaches the file. A message longer than 4,096 characters and a
// field value longer than 256 are cut as log::bounded cuts them (types/log_text.hpp).
#include <chrono>
#include <cstdint>
#include <string>

#include "types/log_event.hpp"

namespace vorn::logging {

// The line of `event`, ending with LF, stamped with `time` (written in UTC) and `thread_number`. Pure, so
// that tests can fix the clock and the thread.
std::string format_log_line(const log::Event& event, std::chrono::system_clock::time_point time,
                            std::uint64_t thread_number);

// The calling thread's number: 1 for the program's main thread, then counted upward in the order in which
// threads first ask. A thread keeps its number for its life.
std::uint64_t current_thread_number();

}  // namespace vorn::logging
