#include "protocol/json_table.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorn::protocol
