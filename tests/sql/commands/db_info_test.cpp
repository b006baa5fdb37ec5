/*
 * Checks how a database's metadata file is written, read back and refused when damaged. Writing
 * and reading go through a file in a temporary folder, while encoding and decoding work on text
 * alone. The creation time is not passed to the writer, so the file tests match only its shape or
 * leave it out; the text tests can compare a whole record with kSales.
 */
#include "sql/engine/db_info.hpp"

#include <gtest/gtest.h>

#include <string>

#include "sql/commands/ddl_harness.hpp"

namespace vorn::sql {
namespace {

// Filled by position: name, creation time, type, engine version, description.
const DBMetaData kSales{"sales", "2026-12-14 16:05:09", "Standard", "VornDB v12.0", "User Database"};

TEST(DbInfo, WritesSevenIndentedLinesInFieldOrderWithoutFinalLineBreak) {
  vorn::test::TempDir dir;
  ASSERT_TRUE(write_db_info(dir.path(), "sales", "Standard", "User Database").is_ok());
  const std::string text = vorn::test::read_file(dir / "db_info.json");
  const std::string created_at = "  \"created_at\": \"####-##-## ##:##:##\",";
  const std::string expected[] = {"{",
                                  "  \"name\": \"sales\",",
                                  created_at,
                                  "  \"db_type\": \"Standard\",",
                                  "  \"engine_version\": \"VornDB v12.0\",",
                                  "  \"description\": \"User Database\"",
                                  "}"};
  std::vector<std::string> lines;
  // The increment runs before the condition, so after the last line start wraps from npos + 1 to 0
  // and the loop then stops. "a\nb" gives two lines, and "a\n" gives "a" and an empty one, so a
  // final line break would show up as an eighth line.
  for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
    end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
  }
  // Has to stop the test on a mismatch, because the loop below indexes seven lines.
  ASSERT_EQ(lines.size(), 7u) << text;
  for (std::size_t i = 0; i < 7; ++i) EXPECT_TRUE(test::has_shape(lines[i], expected[i])) << lines[i];
}

TEST(DbInfo, WriteReplacesAnOlderFileAndReadsBack) {
  vorn::test::TempDir dir;
  // The old content is longer than the new text, so a write that did not replace the whole file
  // would leave x's behind the object and the read would fail.
  vorn::test::write_file(dir / "db_info.json", std::string(500, 'x'));
  // The quote and the backslash both need escaping in JSON and must come back unchanged.
  ASSERT_TRUE(write_db_info(dir.path(), "s\"a\\les", "Backup", "Snapshot of s\"a\\les").is_ok());
  Result<DBMetaData> meta = read_db_info(dir.path());
  ASSERT_TRUE(meta.is_ok()) << meta.error();
  EXPECT_EQ(meta->name, "s\"a\\les");
  EXPECT_EQ(meta->db_type, "Backup");
  EXPECT_EQ(meta->engine_version, "VornDB v12.0");
  EXPECT_EQ(meta->description, "Snapshot of s\"a\\les");
}

TEST(DbInfo, WriteIntoMissingFolderFails) {
  vorn::test::TempDir dir;
  // The writer does not create the folder it is given.
  EXPECT_FALSE(write_db_info(dir / "absent", "sales", "Standard", "User Database").is_ok());
  EXPECT_FALSE(read_db_info(dir / "absent").is_ok());
}

TEST(DbInfo, DecodeAcceptsAnyKeyOrderUnknownKeysAndTrailingWhitespace) {
  // The second text repeats an unknown key with another type, which is accepted, while a repeated
  // "name" is refused in the next test.
  const char* accepted[] = {
      R"({"description":"User Database","engine_version":"VornDB v12.0","db_type":"Standard",)"
      R"("created_at":"2026-12-14 16:05:09","name":"sales"})",
      R"({"name":"sales","created_at":"2026-12-14 16:05:09","db_type":"Standard",)"
      R"("extra":{"nested":[1,{"x":null}],"more":true},"engine_version":"VornDB v12.0",)"
      R"("description":"User Database","extra":7})",
      "{\"name\":\"sales\",\"created_at\":\"2026-12-14 16:05:09\",\"db_type\":\"Standard\","
      "\"engine_version\":\"VornDB v12.0\",\"description\":\"User Database\"} \t\r\n\n",
  };
  for (const char* text : accepted) {
    Result<DBMetaData> meta = decode_db_info(text);
    ASSERT_TRUE(meta.is_ok()) << text;
    EXPECT_EQ(*meta, kSales) << text;
  }
}

TEST(DbInfo, DecodeRefusesBrokenFiles) {
  // Holds the four other fields in valid form, so the cases built from it are broken in one
  // respect only.
  const std::string body =
      R"("created_at":"2026-12-14 16:05:09","db_type":"Standard","engine_version":"VornDB v12.0",)"
      R"("description":"User Database")";
  const std::string cases[] = {
      "{" + body + "}",                                        // no name
      "{\"name\":\"sales\",\"name\":\"sales\"," + body + "}",  // name twice
      "{\"name\":7," + body + "}",                             // a number as a value
      "{\"name\":null," + body + "}",
      "{\"name\":[\"sales\"]," + body + "}",
      "{\"name\":\"sales\"," + body + "}x",  // text after the object
      "{\"name\":\"sales\"," + body + "}{}",
      "[{\"name\":\"sales\"," + body + "}]",    // not an object
      "{\"name\":\"sales\"," + body,            // cut short
      "{\"name\":\"sa\xffles\"," + body + "}",  // not UTF-8
      "",
      "\"sales\"",
  };
  for (const std::string& text : cases) EXPECT_FALSE(decode_db_info(text).is_ok()) << text;
}

TEST(DbInfo, EncodeRefusesTextThatIsNotUtf8) {
  DBMetaData bad = kSales;
  // The first byte of a two-byte UTF-8 sequence without its second byte.
  bad.description = "\xc3";
  EXPECT_FALSE(encode_db_info(bad).is_ok());
  Result<std::string> good = encode_db_info(kSales);
  ASSERT_TRUE(good.is_ok());
  EXPECT_EQ(decode_db_info(*good).value(), kSales);
}

}  // namespace
}  // namespace vorn::sql
