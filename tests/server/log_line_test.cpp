/*
 * Checks the text of a log line, from the UTC stamp to the final newline, and the numbering of
 * threads that appears in it. Time and thread number are passed to format_log_line as arguments,
 * so the expected lines can be fixed literals. Further tests cover the cutting of long text,
 * stamps at calendar edges, and current_thread_number, which is tested apart from the formatter.
 */
#include "logging/log_line.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "types/log_text.hpp"

namespace vorn::logging {
namespace {

using namespace std::chrono;
using log::Field;
using log::Level;

// The extra 789 ns show that the stamp truncates: it must read .123456, where rounding would give
// .123457. The sum converts implicitly to time_point, which compiles only where system_clock ticks
// in nanoseconds or finer.
const system_clock::time_point kTime =
    sys_days{2026y / 12 / 14} + 16h + 3min + 4s + microseconds(123456) + nanoseconds(789);

struct LineCase {
  // Becomes part of the test's name, so it must be unique and made of letters and digits.
  const char* name;
  log::Event event;
  std::uint64_t thread;
  const char* line;
};

// A null file or a line of 0 is left out of the formatted line: null with 9 gives "vorndb:9:",
// "a.cpp" with 0 gives "vorndb: a.cpp:".
log::Event event(Level level, const char* file, int line, std::string message, std::vector<Field> fields = {},
                 std::string_view target = "vorndb") {
  return log::Event{level, target, file, line, std::move(message), std::move(fields)};
}

class LogLineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(LogLineTable, FormatsTheEventAsOneLine) {
  const LineCase& c = GetParam();
  EXPECT_EQ(format_log_line(c.event, kTime, c.thread), c.line);
}

// The level is right-aligned to five columns and the thread number padded to at least two digits.
// Text fields are quoted, with quotes and backslashes escaped; display fields and the message are
// not quoted, but their control characters are still escaped.
INSTANTIATE_TEST_SUITE_P(
    Events, LogLineTable,
    ::testing::Values(
        LineCase{
            "StartEvent",
            event(Level::Info, "/src/lib/start.cpp", 42,
                  "VORNDB v12.2.2 - High-Performance Secure Engine Starting..."),
            1,
            "2026-12-14T16:03:04.123456Z  INFO ThreadId(01) vorndb: /src/lib/start.cpp:42: VORNDB v12.2.2 - "
            "High-Performance Secure Engine Starting...\n"},
        LineCase{"QueryEventWithTextDisplayAndNumberFields",
                 event(Level::Info, "engine.cpp", 7, "Query Executed",
                       {Field::text("user", "admin"), Field::text("db", "shop"),
                        Field::display("stmt", "Select"), Field::number("ms", 1234)},
                       "vorndb::sql::engine"),
                 12,
                 "2026-12-14T16:03:04.123456Z  INFO ThreadId(12) vorndb::sql::engine: engine.cpp:7: Query "
                 "Executed "
                 "user=\"admin\" db=\"shop\" stmt=Select ms=1234\n"},
        LineCase{"ThreeDigitThreadNumber", event(Level::Error, "a.cpp", 1, "x"), 123,
                 "2026-12-14T16:03:04.123456Z ERROR ThreadId(123) vorndb: a.cpp:1: x\n"},
        LineCase{"NoFile", event(Level::Warn, nullptr, 9, "x"), 2,
                 "2026-12-14T16:03:04.123456Z  WARN ThreadId(02) vorndb:9: x\n"},
        LineCase{"NoLine", event(Level::Debug, "a.cpp", 0, "x"), 2,
                 "2026-12-14T16:03:04.123456Z DEBUG ThreadId(02) vorndb: a.cpp: x\n"},
        LineCase{"NeitherFileNorLine", event(Level::Trace, nullptr, 0, "x"), 2,
                 "2026-12-14T16:03:04.123456Z TRACE ThreadId(02) vorndb: x\n"},
        LineCase{"TextFieldsAreQuotedWithEscapes",
                 event(Level::Info, nullptr, 0, "m", {Field::text("v", "a\"b\\c\nd\te\x1b[31m\x01")}), 3,
                 "2026-12-14T16:03:04.123456Z  INFO ThreadId(03) vorndb: m "
                 "v=\"a\\\"b\\\\c\\nd\\te\\u{1b}[31m\\u{1}\"\n"},
        LineCase{"ControlCharactersInMessageAndDisplayValuesCannotBreakTheLine",
                 event(Level::Info, nullptr, 0, "two\nlines\r\x1b[2J", {Field::display("e", "x\ny")}), 3,
                 "2026-12-14T16:03:04.123456Z  INFO ThreadId(03) vorndb: two\\nlines\\r\\u{1b}[2J e=x\\ny\n"},
        LineCase{"Utf8TextIsKept", event(Level::Info, nullptr, 0, "grüße", {Field::text("n", "naïve")}), 3,
                 "2026-12-14T16:03:04.123456Z  INFO ThreadId(03) vorndb: grüße n=\"naïve\"\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// Text from outside cannot make an event megabytes long: a field value is cut after 256 characters, a
// message after 4,096, each with a marker giving the whole size, and what is kept is still escaped.
TEST(LogLineLength, LongMessagesAndFieldValuesAreCutWithAMarker) {
  // One newline and 10 << 20 letters make 10,485,761 bytes. The message adds the 8 characters of
  // "BLOCK: '" and a closing quote, hence 10,485,770 in its marker.
  const std::string name = "\n" + std::string(10 << 20, 'u');
  const log::Event long_event = event(Level::Warn, nullptr, 0, "BLOCK: '" + name + "'",
                                      {Field::text("user", name), Field::display("db", name)});
  const std::string line = format_log_line(long_event, kTime, 2);
  // The cut message, two cut fields and their markers come to about 4,750 bytes.
  EXPECT_LT(line.size(), 6000u);
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line
  // The cut counts characters before escaping: the newline is one of the 256 although it is
  // written as two, which leaves 255 letters. In the message, 8 + 1 + 4087 makes 4096.
  const std::string kept_field = "\\n" + std::string(255, 'u') + "...[cut: 10485761 bytes]";
  EXPECT_NE(line.find(" user=\"" + kept_field + "\""), std::string::npos) << line.substr(0, 400);
  EXPECT_NE(line.find(" db=" + kept_field), std::string::npos);
  EXPECT_NE(line.find("BLOCK: '\\n" + std::string(4087, 'u') + "...[cut: 10485770 bytes] user="),
            std::string::npos);
}

TEST(LogLineLength, BoundedCountsCharactersAndNeverSplitsOne) {
  EXPECT_EQ(log::bounded("abc", 3), "abc");
  EXPECT_EQ(log::bounded("abcd", 3), "abc...[cut: 4 bytes]");
  // The limit is in characters but the marker gives bytes: ü and ß take two each, so five
  // characters are 7 bytes. By the same count "üüü" is 6 bytes yet fits a limit of 3.
  EXPECT_EQ(log::bounded("grüße", 3), "grü...[cut: 7 bytes]");
  EXPECT_EQ(log::bounded("üüü", 3), "üüü");
  EXPECT_EQ(log::bounded(std::string(300, 'x')).size(), 256u + std::string("...[cut: 300 bytes]").size());
}

TEST(LogLineTime, IsUtcWithSixDigitMicrosecondsAcrossDayAndLeapYearEdges) {
  log::Event e = event(Level::Info, nullptr, 0, "x");
  struct {
    system_clock::time_point time;
    const char* stamp;
  } cases[] = {
      {sys_days{2024y / 2 / 29} + 23h + 59min + 59s + microseconds(999999), "2024-02-29T23:59:59.999999Z"},
      {sys_days{2025y / 1 / 1}, "2025-01-01T00:00:00.000000Z"},
      {sys_days{2026y / 3 / 1} + microseconds(7), "2026-03-01T00:00:00.000007Z"},
  };
  for (const auto& c : cases) {
    // The stamp is 27 characters long, up to and including the Z.
    EXPECT_EQ(format_log_line(e, c.time, 1).substr(0, 27), c.stamp);
  }
}

TEST(ThreadNumber, MainThreadIsOneAndEveryThreadKeepsItsOwnNumber) {
  EXPECT_EQ(current_thread_number(), 1u);  // gtest runs the tests on the main thread
  // Seeded with the main thread's number, so that a thread given 1 also fails the insert. Each
  // thread is joined before the next starts, so reusing an ended thread's number would show up as
  // a duplicate.
  std::set<std::uint64_t> numbers{1};
  for (int i = 0; i < 3; ++i) {
    std::uint64_t first = 0, second = 0;
    std::thread([&] {
      first = current_thread_number();
      second = current_thread_number();
    }).join();
    EXPECT_EQ(first, second);
    EXPECT_TRUE(numbers.insert(first).second) << "number " << first << " given twice";
  }
  EXPECT_EQ(current_thread_number(), 1u);
}

}  // namespace
}  // namespace vorn::logging
