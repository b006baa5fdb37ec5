/*
 * Checks the JSON text of a table from three sides: whole documents compared byte for byte, single
 * strings put through the escaper, and sizes computed without building the text. The first two
 * compare with literals, so key order and the absence of blanks are part of the format. The last
 * feeds the same rows to JsonTableWriter and to the size functions and requires equal totals, so a
 * change to escaping or separators has to reach both.
 */
#include "protocol/json_table.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::protocol {
namespace {

TEST(JsonTable, CompactObjectWithDataHeadersTypeInThatOrder) {
  const std::string answer = encode_json_table({"id", "name"}, {{"1", "NULL"}});
  EXPECT_EQ(answer, R"({"data":[["1","NULL"]],"headers":["id","name"],"type":"table"})");
  EXPECT_EQ(answer.size(), 62u);

  EXPECT_EQ(encode_json_table({"n"}, {}), R"({"data":[],"headers":["n"],"type":"table"})");
  EXPECT_EQ(encode_json_table({}, {}), R"({"data":[],"headers":[],"type":"table"})");
  EXPECT_EQ(encode_json_table({"a", "b"}, {{"1", "x"}, {"2", ""}, {"3", "z"}}),
            R"({"data":[["1","x"],["2",""],["3","z"]],"headers":["a","b"],"type":"table"})");
}

TEST(JsonTable, StringsEscapeWhatJsonRequiresAndNothingElse) {
  using namespace std::string_literals;
  const std::pair<std::string, std::string> cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"line one\nline two", R"("line one\nline two")"},
      {"\x01\x1f\x0b"s, R"("\u0001\u001f\u000b")"},
      {"a\0b"s, R"("a\u0000b")"},
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& [text, json] : cases) {
    std::string out;
    append_json_string(out, text);
    EXPECT_EQ(out, json);
  }
  EXPECT_EQ(encode_json_table({"h\"1"}, {{"x\ny"}}),
            R"({"data":[["x\ny"]],"headers":["h\"1"],"type":"table"})");
}

// The sizes counted without building the text are those of the text built, for cells of every kind and
// texts with every kind of escape, for no row, one and several.
TEST(JsonTable, CountedSizesAreThoseOfTheWrittenText) {
  using namespace std::string_literals;
  const std::vector<std::vector<Value>> rows = {
      {Value::make_int(-2147483647 - 1), Value::make_text("say \"hi\" C:\\ \b\f\n\r\t"), Value::null()},
      {Value::make_double(1.5e-300), Value::make_text("\x01\x1f\x7f a\0b caf\xC3\xA9"s),
       Value::make_bool(false)},
      {Value::make_float(-3.4e38f), Value::make_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8"),
       Value::make_timestamp(Timestamp::from_parts(-12345, 6, 7, 8, 9, 10, 500).value())},
      {},
      {Value::make_text("")},
  };
  const std::vector<std::string> headers = {"id", "h\"1\n", ""};
  for (std::size_t count = 0; count <= rows.size(); ++count) {
    SCOPED_TRACE(count);
    JsonTableWriter writer(std::size_t{1} << 20);
    std::size_t counted = json_table_size_without_rows(headers);
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::string> texts;
      std::vector<const Value*> cells;
      for (const Value& value : rows[i]) {
        texts.push_back(value.to_string());
        cells.push_back(&value);
      }
      // A refused row would be counted below but missing from the text.
      ASSERT_TRUE(writer.add_row(texts));
      // The flag marks the row with no comma before it: the empty fourth row is written as ,[] and
      // adds 3 bytes, where as first row it would add 2.
      counted += json_row_size(cells, i == 0);
    }
    EXPECT_EQ(counted, writer.finish(headers).value().size());
  }
}

}  // namespace
}  // namespace vorn::protocol
