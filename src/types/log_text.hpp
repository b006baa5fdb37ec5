#pragma once
// Text from outside the server (a client's user name or signature, a name written in a statement) as a log
// line takes it: at most a bounded number of characters, the rest replaced by a marker that gives the
// whole size, e.g. "aaaa...[cut: 10485760 bytes]". So no client can fill the log's size limit, which would
// switch logging off for the life of the process, or make one event megabytes long. Control characters are
// escaped by the line format itself (logging/log_line.hpp).
#include <cstddef>
#include <string>
#include <string_view>

namespace vorn::log {

inline constexpr std::size_t kMaxOutsideTextChars = 256;

// `text` when it has at most `max_chars` characters (UTF-8 code points; other bytes count one each), else
// its first `max_chars` characters and the marker. Never cuts a UTF-8 sequence in two.
std::string bounded(std::string_view text, std::size_t max_chars = kMaxOutsideTextChars);

}  // namespace vorn::log
