/*
 * Builds the text of one log line from an event, a time and a thread number, and hands out the
 * thread numbers. The line grows in a single string: time, level and thread first, then target,
 * source position, message and fields. Text taken from the event passes through one of two
 * escaping appenders, which is what keeps an event on one line. Message and field values are
 * shortened before they are escaped.
 */
#include "logging/log_line.hpp"

#include <fmt/format.h>

#include <atomic>
#include <iterator>
#include <string_view>

#include "types/log_text.hpp"

namespace vorn::logging {

namespace {

using Out = std::back_insert_iterator<std::string>;

// The names are padded to five characters so that the columns after them line up.
std::string_view level_text(log::Level level) {
  switch (level) {
    case log::Level::Error:
      return "ERROR";
    case log::Level::Warn:
      return " WARN";
    case log::Level::Info:
      return " INFO";
    case log::Level::Debug:
      return "DEBUG";
    case log::Level::Trace:
      return "TRACE";
  }
  return "?????";
}

void append_utc_time(std::string& line, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // floor rounds toward the past, also before 1970, so the time of day left after taking off the
  // day is never negative.
  auto micros = floor<microseconds>(time);
  auto day = floor<days>(micros);
  year_month_day date{day};
  hh_mm_ss clock{micros - day};
  fmt::format_to(Out(line), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                 clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                 clock.subseconds().count());
}

// Takes an unsigned char because bytes from 0x80 up, as in UTF-8 text, would be negative in a
// signed char and pass for controls.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Writes a control character as \n, \r, \t, \0 or \u{hex}.
void append_control_escape(std::string& line, unsigned char c) {
  switch (c) {
    case '\n':
      line += "\\n";
      return;
    case '\r':
      line += "\\r";
      return;
    case '\t':
      line += "\\t";
      return;
    case '\0':
      line += "\\0";
      return;
    default:
      fmt::format_to(Out(line), "\\u{{{:x}}}", c);
  }
}

void append_without_controls(std::string& line, std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (is_control(c)) {
      append_control_escape(line, c);
    } else {
      line += ch;
    }
  }
}

// Escapes the quote and the backslash too, so that a quote inside the value cannot be taken for
// its end: a"b is written as "a\"b".
void append_quoted(std::string& line, std::string_view text) {
  line += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (ch == '"' || ch == '\\') {
      line += '\\';
      line += ch;
    } else if (is_control(c)) {
      append_control_escape(line, c);
    } else {
      line += ch;
    }
  }
  line += '"';
}

// A message's length at most: events carry text from outside that their emitter may not have cut.
constexpr std::size_t kMaxMessageChars = 4096;

// `text` itself when it is short, which is nearly always (no copy); else its cut form, kept in `storage`.
std::string_view cut(std::string_view text, std::size_t max_chars, std::string& storage) {
  // The returned view points into the caller's text or into `storage`, so it holds only until
  // `storage` is used again.
  if (text.size() <= max_chars) return text;
  storage = log::bounded(text, max_chars);
  return storage;
}

std::atomic<std::uint64_t> g_next_thread_number{1};
// 0 means no number yet; the counter starts at 1, so 0 is not handed out as a number.
thread_local std::uint64_t t_thread_number = 0;

// Static initialisation runs on the main thread, before any other thread exists: it takes number 1.
[[maybe_unused]] const std::uint64_t g_main_thread_number = current_thread_number();

}  // namespace

std::string format_log_line(const log::Event& event, std::chrono::system_clock::time_point time,
                            std::uint64_t thread_number) {
  std::string line;
  line.reserve(96 + event.message.size());
  append_utc_time(line, time);
  fmt::format_to(Out(line), " {} ThreadId({:02}) ", level_text(event.level), thread_number);
  append_without_controls(line, event.target);
  line += ':';
  if (event.file != nullptr) {
    line += ' ';
    append_without_controls(line, event.file);
    line += ':';
  }
  // Line number 0 means that none is known and is left out, like a null file.
  if (event.line != 0) fmt::format_to(Out(line), "{}:", event.line);
  line += ' ';
  std::string storage;
  // The message is appended before the loop below reuses `storage` for the field values.
  append_without_controls(line, cut(event.message, kMaxMessageChars, storage));
  for (const log::Field& field : event.fields) {
    line += ' ';
    append_without_controls(line, field.name);
    line += '=';
    // Field values are names (a user's, a database's) or numbers.
    const std::string_view value = cut(field.value, log::kMaxOutsideTextChars, storage);
    if (field.kind == log::Field::Kind::Text) {
      append_quoted(line, value);
    } else {
      append_without_controls(line, value);
    }
  }
  // The only raw LF in the line, since those inside the event's text were escaped above.
  line += '\n';
  return line;
}

// Relaxed order is enough: the atomic increment alone makes the numbers distinct, and nothing else
// is published with them.
std::uint64_t current_thread_number() {
  if (t_thread_number == 0) t_thread_number = g_next_thread_number.fetch_add(1, std::memory_order_relaxed);
  return t_thread_number;
}

}  // namespace vorn::logging
