/*
 * Pins the JSON text form of the user list in both directions. Encoding is compared with an exact
 * indented text and then decoded again, while decoding runs through a table of inputs that are
 * either read completely or refused as a whole. Unknown keys are tolerated in any shape, but the
 * two known ones must each occur exactly once per record and hold strings.
 */
#include "catalog/user_record.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(UsersJson, WritesTheIndentedFormWithoutAFinalLineBreak) {
  EXPECT_EQ(*encode_users_json({}), "[]");
  const std::vector<UserRecord> two = {{"admin", "$argon2id$x"}, {"b\"\\\n\x01ö", "h"}};
  EXPECT_EQ(*encode_users_json(two),
            "[\n"
            "  {\n"
            "    \"username\": \"admin\",\n"
            "    \"password_hash\": \"$argon2id$x\"\n"
            "  },\n"
            "  {\n"
            "    \"username\": \"b\\\"\\\\\\n\\u0001ö\",\n"
            "    \"password_hash\": \"h\"\n"
            "  }\n"
            "]");
  EXPECT_EQ(*decode_users_json(*encode_users_json(two)), two);
}

TEST(UsersJson, RefusesTextThatIsNotUtf8) { EXPECT_FALSE(encode_users_json({{"a\xff", "h"}})); }

struct ReadCase {
  const char* what;
  const char* text;
  std::vector<UserRecord> records;  // empty with ok = false: refused
  bool ok;
};

// A bad record discards the good ones before it, as in the missing password_hash case, where the
// first user is complete. A repeated known key is refused even when both values are equal, while a
// repeated unknown key does no harm.
TEST(UsersJson, ReadsRecordsAndRefusesAnythingElseWhole) {
  const ReadCase cases[] = {
      {"empty array with line breaks after it", "[]\r\n\n \t", {}, true},
      {"keys in either order", R"([{"password_hash":"h","username":"u"}])", {{"u", "h"}}, true},
      {"unknown keys of any shape are skipped",
       R"([{"username":"u","role":{"a":[1,{"b":null}],"c":true},"password_hash":"h","n":-1.5e3}])",
       {{"u", "h"}},
       true},
      {"a repeated unknown key is skipped",
       R"([{"x":1,"x":2,"username":"u","password_hash":"h"}])",
       {{"u", "h"}},
       true},
      {"two users keep their order",
       R"([{"username":"b","password_hash":"1"},{"username":"a","password_hash":"2"}])",
       {{"b", "1"}, {"a", "2"}},
       true},
      {"missing password_hash", R"([{"username":"u","password_hash":"h"},{"username":"v"}])", {}, false},
      {"missing username", R"([{"password_hash":"h"}])", {}, false},
      {"repeated username", R"([{"username":"u","username":"v","password_hash":"h"}])", {}, false},
      {"repeated password_hash", R"([{"username":"u","password_hash":"h","password_hash":"h"}])", {}, false},
      {"a letter after the array", R"([{"username":"u","password_hash":"h"}]x)", {}, false},
      {"a second array", "[][]", {}, false},
      {"a number as username", R"([{"username":1,"password_hash":"h"}])", {}, false},
      {"null as password_hash", R"([{"username":"u","password_hash":null}])", {}, false},
      {"an object instead of the array", R"({"username":"u","password_hash":"h"})", {}, false},
      {"a nested array", R"([[{"username":"u","password_hash":"h"}]])", {}, false},
      {"a scalar element", R"([1])", {}, false},
      {"cut short", R"([{"username":"u","password_hash":"h"})", {}, false},
      {"empty file", "", {}, false},
      {"invalid UTF-8 in a string", "[{\"username\":\"\xc3\",\"password_hash\":\"h\"}]", {}, false},
  };
  for (const ReadCase& c : cases) {
    Result<std::vector<UserRecord>> got = decode_users_json(c.text);
    // ASSERT and not EXPECT, because the records may be read from the result only when decoding
    // succeeded.
    ASSERT_EQ(got.is_ok(), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(*got, c.records) << c.what;
    }
  }
}

}  // namespace
}  // namespace vorn
