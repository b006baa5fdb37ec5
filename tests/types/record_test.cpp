/*
 * Pins the binary record format of values, rows and column definitions byte by byte, and checks
 * that damaged records are refused. Expected bytes are written as spaced hex text; encode() and
 * hex() turn an object into that text, while unhex() turns such text back into input for the
 * deserializers. The tests go from whole rows to single values and column definitions, and end
 * with the writer and reader primitives beneath them. A change of layout shows up here as a hex
 * mismatch even when writing and reading still agree with each other.
 */
#include "types/record.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "types/column_def.hpp"
#include "types/row.hpp"
#include "types/value.hpp"

namespace vorn {
namespace {

// The loop variable is unsigned so that bytes from 0x80 up give an index of 0 to 15; 0xFE becomes
// "fe". Digits are lower case, which the expected strings must match.
std::string hex(std::string_view bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Inverse of hex(): skips spaces and takes two digits at a time. std::stoi throws on text that
// does not start with a hex digit, so a typing slip there fails the test loudly.
std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Works for any type with a serialize(RecordWriter&) member; the writer puts its bytes into `out`,
// which must outlive it.
template <typename T>
std::string encode(const T& record) {
  std::string out;
  RecordWriter writer(out);
  record.serialize(writer);
  return out;
}

Row example_row() { return Row{1, 5, 0, {Value::make_int(7), Value::make_text("ab"), Value::null()}}; }

// Three 8-byte integers (1, 5, 0), an 8-byte value count of 3, then the values: Int 7 takes 4 + 4
// bytes, Text "ab" 4 + 8 + 2 and Null its 4-byte tag. That makes 24 + 8 + 8 + 14 + 4 = 58.
constexpr std::string_view kExampleRowHex =
    "01 00 00 00 00 00 00 00 05 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 "
    "01 00 00 00 07 00 00 00 05 00 00 00 02 00 00 00 00 00 00 00 61 62 00 00 00 00";

TEST(RecordRow, WorkedExampleIs58Bytes) {
  const Row row = example_row();
  const std::string bytes = encode(row);
  EXPECT_EQ(hex(bytes), kExampleRowHex);
  EXPECT_EQ(bytes.size(), 58u);
  EXPECT_EQ(row.serialized_size(), 58u);
  // The 34 bytes after the three leading integers include the 8-byte count, not just the values.
  EXPECT_EQ(values_serialized_size(row.values), 58u - 24);
  auto back = Row::deserialize(bytes);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, row);
}

TEST(RecordRow, ExtraBytesAfterTheRecordAreIgnored) {
  const std::string bytes = unhex(kExampleRowHex) + "\xAA\xBB";
  // The overload taking a reader leaves it just behind the record, so records can be read one
  // after another from the same bytes.
  RecordReader reader(bytes);
  auto row = Row::deserialize(reader);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(*row, example_row());
  EXPECT_EQ(reader.remaining(), 2u);
}

TEST(RecordRow, EveryCutOfTheRecordFails) {
  const std::string bytes = unhex(kExampleRowHex);
  // Cuts at 0 to 57 bytes hit each field boundary and the inside of each field; the full 58 bytes
  // are left out because they must succeed.
  for (std::size_t n = 0; n < bytes.size(); ++n) EXPECT_FALSE(Row::deserialize(bytes.substr(0, n))) << n;
}

TEST(RecordValue, EveryVariantRoundTripsWithItsStatedSize) {
  const std::vector<Value> values = {
      Value::null(),
      Value::make_int(std::numeric_limits<std::int32_t>::min()),
      Value::make_float(-0.0f),
      Value::make_float(std::numeric_limits<float>::quiet_NaN()),
      Value::make_double(1e300),
      Value::make_double(-std::numeric_limits<double>::infinity()),
      Value::make_bool(true),
      Value::make_bool(false),
      Value::make_text(""),
      Value::make_text("naïve"),
      Value::make_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"),
      Value::make_timestamp(*Timestamp::from_parts(2024, 2, 29, 13, 5, 9, 500'000'000)),
      Value::make_timestamp(*Timestamp::from_parts(-20000, 1, 1, 0, 0, 0, 1)),
  };
  for (const Value& v : values) {
    const std::string bytes = encode(v);
    EXPECT_EQ(bytes.size(), v.serialized_size()) << v;
    auto back = Value::deserialize(bytes);
    ASSERT_TRUE(back) << v << ": " << back.error();
    // Needs an equality under which NaN equals itself; the plain floating-point comparison would
    // fail for that entry.
    EXPECT_EQ(*back, v);
  }
  // The lambda writes the whole list and measures it, so the stated size must cover the count in
  // front as well as the values.
  EXPECT_EQ(values_serialized_size(values), [&] {
    std::string out;
    RecordWriter writer(out);
    write_values(writer, values);
    return out.size();
  }());
}

struct LayoutCase {
  Value value;
  std::string hex;
};

TEST(RecordValue, LayoutsAreLittleEndianAfterAU32Tag) {
  // The tag is four bytes wide even for a one-byte Bool. Int -2 is 0xFFFFFFFE and is stored lowest
  // byte first; Float 1.0 is 0x3F800000 and so ends in 80 3f.
  const std::vector<LayoutCase> cases = {
      {Value::make_int(-2), "01 00 00 00 fe ff ff ff"},
      {Value::make_float(1.0f), "02 00 00 00 00 00 80 3f"},
      {Value::make_double(-2.0), "03 00 00 00 00 00 00 00 00 00 00 c0"},
      {Value::make_bool(true), "04 00 00 00 01"},
      {Value::make_uuid("x"), "07 00 00 00 01 00 00 00 00 00 00 00 78"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(encode(c.value)), c.hex) << c.value;
  // The timestamp record text is the ISO form: 23 bytes for half a second past 13:05:09.
  const Value t = Value::make_timestamp(*Timestamp::from_parts(2024, 2, 29, 13, 5, 9, 500'000'000));
  // The explicit length 12 keeps the zero bytes, at which a plain literal would end. It covers the
  // tag 6 and the 8-byte text length 0x17, which is 23.
  EXPECT_EQ(encode(t), std::string("\x06\0\0\0\x17\0\0\0\0\0\0\0", 12) + "2024-02-29T13:05:09.500");
}

// A record that must be refused, with a name for the failure message; shared by the value and the
// column definition tests.
struct BadRecordCase {
  std::string name;
  std::string hex;
};

TEST(RecordValue, MalformedRecordsFail) {
  // Most entries break one rule of an otherwise well-formed record. The UTF-8 check holds for UUID
  // text (tag 7) as well as Text (tag 5), and a timestamp with a space in place of the T is
  // refused although its length of 0x13 = 19 is right.
  const std::vector<BadRecordCase> cases = {
      {"boolean byte 2", "04 00 00 00 02"},
      {"variant index 8", "08 00 00 00"},
      {"variant index far out", "ff ff ff ff"},
      {"invalid UTF-8", "05 00 00 00 02 00 00 00 00 00 00 00 c3 28"},
      {"surrogate in UTF-8", "05 00 00 00 03 00 00 00 00 00 00 00 ed a0 80"},
      {"overlong UTF-8", "07 00 00 00 02 00 00 00 00 00 00 00 c0 af"},
      {"text cut short", "05 00 00 00 05 00 00 00 00 00 00 00 61 62"},
      // A length near 2^64 must be refused before anything is reserved for it.
      {"huge text length", "05 00 00 00 ff ff ff ff ff ff ff ff 61"},
      {"timestamp text that is no time", "06 00 00 00 03 00 00 00 00 00 00 00 61 62 63"},
      {"timestamp in the cell form",
       "06 00 00 00 13 00 00 00 00 00 00 00 "
       "32 30 32 34 2d 30 31 2d 30 31 20 30 30 3a 30 30 3a 30 30"},
      {"int cut short", "01 00 00 00 07 00"},
      {"empty", ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(Value::deserialize(unhex(c.hex))) << c.name;
}

TEST(RecordRow, HugeValueCountFailsWithoutReserving) {
  // The 24 zero bytes stand for the three leading integers. The count is then 2^63 - 1, with just
  // one Null value behind it.
  const std::string bytes = std::string(24, '\0') + unhex("ff ff ff ff ff ff ff 7f 00 00 00 00");
  EXPECT_FALSE(Row::deserialize(bytes));
}

TEST(RecordColumnDef, RoundTripsWithAndWithoutForeignKey) {
  const std::vector<ColumnDef> columns = {
      {"id", DataType::Serial, true, std::nullopt},
      {"owner", DataType::UUID, false, ForeignKeyRef{"users", "id"}},
      {"", DataType::Timestamp, false, std::nullopt},
  };
  for (const auto& c : columns) {
    auto back = ColumnDef::deserialize(encode(c));
    ASSERT_TRUE(back) << c.name << ": " << back.error();
    EXPECT_EQ(*back, c);
  }
  // Name, 4-byte data type (UUID is 7), primary flag, then a presence byte: 1 means that the
  // referenced table and column names follow, 0 that the record ends there.
  EXPECT_EQ(hex(encode(columns[1])),
            "05 00 00 00 00 00 00 00 6f 77 6e 65 72 07 00 00 00 00 01 "
            "05 00 00 00 00 00 00 00 75 73 65 72 73 02 00 00 00 00 00 00 00 69 64");
}

TEST(RecordColumnDef, MalformedDefinitionsFail) {
  // The first three entries put one field just past its allowed range. The last one announces a
  // foreign key but ends after the table name "t".
  const std::vector<BadRecordCase> cases = {
      {"data type 8", "01 00 00 00 00 00 00 00 61 08 00 00 00 00 00"},
      {"primary flag 2", "01 00 00 00 00 00 00 00 61 01 00 00 00 02 00"},
      {"foreign tag 2", "01 00 00 00 00 00 00 00 61 01 00 00 00 00 02"},
      {"foreign cut", "01 00 00 00 00 00 00 00 61 01 00 00 00 00 01 01 00 00 00 00 00 00 00 74"},
  };
  for (const auto& c : cases) EXPECT_FALSE(ColumnDef::deserialize(unhex(c.hex))) << c.name;
}

TEST(RecordPrimitives, WriterAndReaderAgreeFieldByField) {
  std::string out;
  RecordWriter w(out);
  w.write_u8(0xab);
  w.write_u16(0x1234);
  w.write_i32(-1);
  w.write_i64(std::numeric_limits<std::int64_t>::min());
  w.write_f64(0.5);
  w.write_text("t");
  w.write_count(2);
  w.write_variant(3);
  w.write_presence(false);
  EXPECT_EQ(hex(out.substr(0, 7)), "ab 34 12 ff ff ff ff");

  // The bytes carry no field names or types, so the reads must repeat the order of the writes
  // exactly.
  RecordReader r(out);
  EXPECT_EQ(r.read_u8(), 0xab);
  EXPECT_EQ(r.read_u16(), 0x1234);
  EXPECT_EQ(r.read_i32(), -1);
  EXPECT_EQ(r.read_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(r.read_f64(), 0.5);
  EXPECT_EQ(r.read_text(), "t");
  EXPECT_EQ(r.read_count(), 2u);
  // The argument is the number of variants, so 4 allows the indexes 0 to 3.
  EXPECT_EQ(r.read_variant(4), 3u);
  EXPECT_FALSE(r.read_presence());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 0u);
}

TEST(RecordPrimitives, FirstFailureIsStickyAndLaterReadsGiveZero) {
  const std::string bytes = unhex("05 00 00 00 07 00 00 00 00 00 00 00");
  RecordReader r(bytes);
  // Index 5 is one past the last of five variants. The next eight bytes would read as 7, so the
  // zero from read_u64() below shows that the reader gives up its input after a failure.
  EXPECT_EQ(r.read_variant(5), 0u);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("variant index 5"), std::string::npos) << r.status().message();
  EXPECT_EQ(r.read_u64(), 0u);
  EXPECT_EQ(r.read_text(), "");
  EXPECT_NE(r.status().message().find("variant"), std::string::npos);
}

TEST(RecordPrimitives, CountsThatCannotFitAreRefused) {
  std::string out;
  RecordWriter w(out);
  w.write_count(3);
  // Eleven bytes remain after the count. Three elements of at least 3 bytes need 9 and fit; at 4
  // bytes each they need 12 and do not.
  out += std::string(11, '\0');
  RecordReader fits(out);
  EXPECT_EQ(fits.read_count(3), 3u);
  EXPECT_TRUE(fits.ok());
  RecordReader too_many(out);
  EXPECT_EQ(too_many.read_count(4), 0u);
  EXPECT_FALSE(too_many.ok());
}

}  // namespace
}  // namespace vorn
