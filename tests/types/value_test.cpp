/*
 * Pins what values and timestamps look like as text and as cell bytes, and how values compare.
 * Most tests run a table of cases through a conversion, and through its inverse where one exists,
 * so a new case is usually one more table row. Timestamps in the tables come from the ts() helper,
 * which also reports a date that cannot exist. The cell bytes checked here differ from the record
 * format: numbers are stored highest byte first and carry no type tag, so decoding needs the
 * column's data type.
 */
#include "types/value.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vorn {
namespace {

// Builds a timestamp that the test expects to be valid. ASSERT macros cannot be used in a function
// that returns a value, so a bad date is recorded with EXPECT and the default timestamp stands in
// for it. Tests of refused dates must call from_parts() directly.
Timestamp ts(std::int32_t y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
             std::uint32_t ns = 0) {
  auto t = Timestamp::from_parts(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t.has_value());
  return t.value_or(Timestamp());
}

const float kFloatNan = std::numeric_limits<float>::quiet_NaN();
const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One value with its two text forms: `display` is the plain text, `debug` names the variant and
// quotes and escapes text.
struct TextCase {
  Value value;
  std::string display;
  std::string debug;
};

TEST(ValueText, DisplayAndDebugForms) {
  // Display writes floating-point numbers in plain digits whatever their size, while the debug
  // form changes to an exponent for very large and very small ones: 1e15 is still written out,
  // 1e16 is not, and 0.0001 is but 1.5e-7 is not. Debug also keeps a ".0" on whole numbers, which
  // display drops. Negative zero keeps its sign in both, NaN in neither. A Timestamp loses its
  // fraction in display and keeps it in debug.
  const std::vector<TextCase> cases = {
      {Value::null(), "NULL", "Null"},
      {Value::make_int(-42), "-42", "Int(-42)"},
      {Value::make_int(std::numeric_limits<std::int32_t>::min()), "-2147483648", "Int(-2147483648)"},
      {Value::make_float(1.0f), "1", "Float(1.0)"},
      {Value::make_double(1.0), "1", "Double(1.0)"},
      {Value::make_double(2.5), "2.5", "Double(2.5)"},
      // A Float shows its own shortest digits, never those of its widening to double.
      {Value::make_float(0.1f), "0.1", "Float(0.1)"},
      {Value::make_double(1e20), "100000000000000000000", "Double(1e20)"},
      {Value::make_double(1e21), "1000000000000000000000", "Double(1e21)"},
      {Value::make_double(1.5e-7), "0.00000015", "Double(1.5e-7)"},
      {Value::make_double(123456.789), "123456.789", "Double(123456.789)"},
      {Value::make_double(1e15), "1000000000000000", "Double(1000000000000000.0)"},
      {Value::make_double(1e16), "10000000000000000", "Double(1e16)"},
      {Value::make_double(0.0001), "0.0001", "Double(0.0001)"},
      {Value::make_double(-0.0), "-0", "Double(-0.0)"},
      {Value::make_double(0.0), "0", "Double(0.0)"},
      {Value::make_double(kNan), "NaN", "Double(NaN)"},
      {Value::make_double(-kNan), "NaN", "Double(NaN)"},
      {Value::make_double(kInf), "inf", "Double(inf)"},
      {Value::make_double(-kInf), "-inf", "Double(-inf)"},
      {Value::make_float(std::numeric_limits<float>::max()), "340282350000000000000000000000000000000",
       "Float(3.4028235e38)"},
      {Value::make_float(std::numeric_limits<float>::denorm_min()), "0." + std::string(44, '0') + "1",
       "Float(1e-45)"},
      {Value::make_bool(true), "true", "Bool(true)"},
      {Value::make_bool(false), "false", "Bool(false)"},
      {Value::make_text("it's \"q\"\\\t\n\r"), "it's \"q\"\\\t\n\r", R"(Text("it's \"q\"\\\t\n\r"))"},
      {Value::make_text(std::string("a\0b\x01\x7f", 5)), std::string("a\0b\x01\x7f", 5),
       R"(Text("a\0b\u{1}\u{7f}"))"},
      {Value::make_text("naïve €"), "naïve €", "Text(\"naïve €\")"},
      {Value::make_text(""), "", "Text(\"\")"},
      {Value::make_uuid("67E55044-10B1-426F-9247-BB680E5FE0C8"), "67E55044-10B1-426F-9247-BB680E5FE0C8",
       "UUID(\"67E55044-10B1-426F-9247-BB680E5FE0C8\")"},
      {Value::make_timestamp(ts(2024, 2, 29, 13, 5, 9, 500'000'000)), "2024-02-29 13:05:09",
       "Timestamp(2024-02-29T13:05:09.500)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.to_string(), c.display) << c.debug;
    // The stated size counts bytes, not characters: "naïve €" takes 10 bytes for its 7 characters.
    EXPECT_EQ(c.value.display_size(), c.display.size()) << c.debug;
    EXPECT_EQ(c.value.debug_string(), c.debug);
  }
}

// display_size() counts the display text without building it: over floats of every magnitude (random bit
// patterns, so subnormals, huge exponents and the specials too) and integers of every length.
TEST(ValueText, DisplaySizeIsTheLengthOfTheDisplayText) {
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937_64 random(21);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t bits = random();
    const Value values[] = {Value::make_double(std::bit_cast<double>(bits)),
                            Value::make_float(std::bit_cast<float>(static_cast<std::uint32_t>(bits))),
                            Value::make_int(static_cast<std::int32_t>(bits >> (bits % 32)))};
    // ASSERT ends the test at the first mismatch; with EXPECT a single fault could print up to
    // 60000 messages.
    for (const Value& value : values)
      ASSERT_EQ(value.display_size(), value.to_string().size()) << value.debug_string();
  }
}

TEST(ValueText, FloatDisplayReadsBackToTheSameValue) {
  // Includes the smallest subnormal and the largest finite double. 9007199254740993 is 2^53 + 1,
  // which a double cannot hold, so the value tested is the neighbour it rounds to.
  const std::vector<double> doubles = {
      0.1, 1.0 / 3, 2.0 / 3 * 1e-300, 5e-324, 1.7976931348623157e308, 9007199254740993.0, 123.456e100};
  for (double d : doubles) EXPECT_EQ(std::strtod(format_double(d).c_str(), nullptr), d) << format_double(d);
  const std::vector<float> floats = {0.1f, 1.0f / 3, 1e-38f, 16777217.0f, 3.3e30f};
  // Read back with strtof, not strtod, because the digits are just enough to tell one float from
  // its neighbours; as a double, "0.1" would be a different number from 0.1f.
  for (float f : floats) EXPECT_EQ(std::strtof(format_float(f).c_str(), nullptr), f) << format_float(f);
  // The largest float is about 3.4 * 10^38, which takes 39 digits without an exponent, point or
  // sign.
  EXPECT_EQ(format_float(std::numeric_limits<float>::max()).size(), 39u);
}

TEST(ValueKind, NamesOfVariantsAndTypes) {
  EXPECT_EQ(Value::make_uuid("x").kind_name(), "UUID");
  EXPECT_EQ(Value::null().kind_name(), "Null");
  EXPECT_EQ(Value::make_timestamp(Timestamp()).kind_name(), "Timestamp");
  // Eight data types map to seven kinds, because Serial and Int columns both hold Int values. The
  // type therefore cannot be told from a value alone.
  const std::vector<std::tuple<DataType, std::string_view, std::string_view, ValueKind>> types = {
      {DataType::Serial, "Serial", "SERIAL", ValueKind::Int},
      {DataType::Int, "Int", "INT", ValueKind::Int},
      {DataType::Float, "Float", "FLOAT", ValueKind::Float},
      {DataType::Double, "Double", "DOUBLE", ValueKind::Double},
      {DataType::Bool, "Bool", "BOOL", ValueKind::Bool},
      {DataType::Text, "Text", "TEXT", ValueKind::Text},
      {DataType::Timestamp, "Timestamp", "TIMESTAMP", ValueKind::Timestamp},
      {DataType::UUID, "UUID", "UUID", ValueKind::UUID},
  };
  for (const auto& [type, name, upper, kind] : types) {
    // Starts empty for each type, so that text from the previous one cannot end up in the
    // comparison.
    std::string debug;
    fmt_debug(type, debug);
    EXPECT_EQ(debug, name);
    EXPECT_EQ(data_type_upper_name(type), upper);
    EXPECT_EQ(value_kind_for(type), kind) << name;
  }
}

// Equality and order are given separately because neither follows from the other.
struct CompareCase {
  Value a;
  Value b;
  bool equal;
  Ordering order;
};

TEST(ValueCompare, EqualityAndOrdering) {
  const Timestamp t = ts(2024, 1, 31, 8, 0, 0);
  // Values of different variants are neither equal nor ordered, even Int 1 and Double 1.0. Bool,
  // Null and UUID have equality but no order. NaN equals a NaN of the same sign yet is
  // Incomparable, and 0.0 and -0.0 are unequal yet order as Equal. Code that sorts or looks up
  // values must therefore not take Ordering::Equal for equality, or Incomparable for inequality.
  const std::vector<CompareCase> cases = {
      {Value::make_int(1), Value::make_float(1.0f), false, Ordering::Incomparable},
      {Value::make_int(1), Value::make_double(1.0), false, Ordering::Incomparable},
      {Value::make_float(1.0f), Value::make_double(1.0), false, Ordering::Incomparable},
      {Value::make_int(-5), Value::make_int(3), false, Ordering::Less},
      {Value::make_int(7), Value::make_int(7), true, Ordering::Equal},
      {Value::make_bool(true), Value::make_bool(true), true, Ordering::Incomparable},
      {Value::make_bool(true), Value::make_bool(false), false, Ordering::Incomparable},
      {Value::null(), Value::null(), true, Ordering::Incomparable},
      {Value::null(), Value::make_int(0), false, Ordering::Incomparable},
      {Value::make_uuid("a"), Value::make_uuid("a"), true, Ordering::Incomparable},
      {Value::make_uuid("a"), Value::make_text("a"), false, Ordering::Incomparable},
      {Value::make_double(kNan), Value::make_double(kNan), true, Ordering::Incomparable},
      {Value::make_double(kNan), Value::make_double(1.0), false, Ordering::Incomparable},
      {Value::make_double(-kNan), Value::make_double(kNan), false, Ordering::Incomparable},
      {Value::make_float(kFloatNan), Value::make_float(kFloatNan), true, Ordering::Incomparable},
      {Value::make_double(0.0), Value::make_double(-0.0), false, Ordering::Equal},
      {Value::make_float(-0.0f), Value::make_float(0.0f), false, Ordering::Equal},
      {Value::make_double(-kInf), Value::make_double(-1e308), false, Ordering::Less},
      {Value::make_float(2.5f), Value::make_float(-2.5f), false, Ordering::Greater},
      {Value::make_text("B"), Value::make_text("a"), false, Ordering::Less},
      {Value::make_text("a"), Value::make_text("ab"), false, Ordering::Less},
      {Value::make_text(""), Value::make_text("\x01"), false, Ordering::Less},
      // Bytes order as unsigned: é (0xC3 0xA9) comes after every ASCII letter.
      {Value::make_text("\xC3\xA9"), Value::make_text("z"), false, Ordering::Greater},
      {Value::make_text("ab"), Value::make_text("ab"), true, Ordering::Equal},
      {Value::make_timestamp(t), Value::make_timestamp(t), true, Ordering::Equal},
      {Value::make_timestamp(ts(2024, 1, 31, 8, 0, 0, 1)), Value::make_timestamp(t), false,
       Ordering::Greater},
      {Value::make_timestamp(ts(2023, 12, 31, 23, 59, 59)), Value::make_timestamp(t), false, Ordering::Less},
      {Value::make_timestamp(ts(-1, 1, 1, 0, 0, 0)), Value::make_timestamp(ts(0, 1, 1, 0, 0, 0)), false,
       Ordering::Less},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.debug_string() + " vs " + c.b.debug_string());
    EXPECT_EQ(c.a.equals(c.b), c.equal);
    EXPECT_EQ(c.b.equals(c.a), c.equal);
    EXPECT_EQ(c.a.compare(c.b), c.order);
    // Swapping the operands turns Less into Greater and back; Equal and Incomparable stay as they
    // are.
    const Ordering mirrored = c.order == Ordering::Less      ? Ordering::Greater
                              : c.order == Ordering::Greater ? Ordering::Less
                                                             : c.order;
    EXPECT_EQ(c.b.compare(c.a), mirrored);
  }
}

TEST(ValueCompare, CloneIsIndependent) {
  Value original = Value::make_text("abc");
  Value copy = original.clone();
  // Replacing the original, even with another variant, must leave the clone's text as it was.
  original = Value::make_int(1);
  EXPECT_EQ(copy, Value::make_text("abc"));
}

// A cell's bytes with the column type needed to read them; the same struct serves the damaged
// cells, where `value` is what decoding must give.
struct CellCase {
  Value value;
  DataType type;
  std::string bytes;
};

TEST(ValueCell, BytesAndTheirInverse) {
  // Int 7 is 00 00 00 07 here, but 07 00 00 00 in a record. Text has no length in front, so the
  // cell's own size has to tell where it ends. Entries with zero bytes give their length
  // explicitly, since a plain literal would stop at the first zero.
  const std::vector<CellCase> cases = {
      {Value::make_int(7), DataType::Int, std::string("\x00\x00\x00\x07", 4)},
      {Value::make_int(-2), DataType::Serial, "\xFF\xFF\xFF\xFE"},
      {Value::make_float(1.0f), DataType::Float, std::string("\x3F\x80\x00\x00", 4)},
      {Value::make_double(-2.0), DataType::Double, std::string("\xC0\x00\x00\x00\x00\x00\x00\x00", 8)},
      {Value::make_bool(true), DataType::Bool, "\x01"},
      {Value::make_bool(false), DataType::Bool, std::string(1, '\0')},
      {Value::make_text("ab€"), DataType::Text, "ab€"},
      {Value::make_text(""), DataType::Text, ""},
      {Value::make_uuid("67e55044-10b1-426f-9247-bb680e5fe0c8"), DataType::UUID,
       "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {Value::make_timestamp(ts(2024, 2, 29, 13, 5, 9, 500'000'000)), DataType::Timestamp,
       "2024-02-29 13:05:09.500"},
      {Value::make_timestamp(ts(2024, 2, 29, 13, 5, 9)), DataType::Timestamp, "2024-02-29 13:05:09"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.to_bytes(), c.bytes) << c.value;
    // Compares variants too: the bytes of a Serial cell must come back as an Int value.
    EXPECT_EQ(Value::from_bytes(c.type, c.bytes), c.value) << c.value;
  }
  // Kept out of the table because it has no inverse: the empty cell is also what an empty Text
  // gives, and read as Text it comes back as "" and not as Null.
  EXPECT_EQ(Value::null().to_bytes(), "");
}

TEST(ValueCell, DamagedCellBytesDecodeSafely) {
  // Decoding gives a value for each of these instead of failing. A Bool byte of 2 reads as false;
  // numbers of the wrong width and texts that are no timestamp become Null; Text and UUID keep
  // their readable part, with U+FFFD for the invalid bytes.
  const std::vector<CellCase> cases = {
      {Value::make_bool(false), DataType::Bool, "\x02"},
      {Value::null(), DataType::Timestamp, "2024-02-30 00:00:00"},
      {Value::null(), DataType::Timestamp, "not a time"},
      {Value::null(), DataType::Int, "\x01\x02"},
      {Value::null(), DataType::Double, "\x01\x02\x03\x04"},
      {Value::make_text("a\xEF\xBF\xBD"
                        "b"),
       DataType::Text,
       "a\xFF"
       "b"},
      // Each maximal invalid subsequence becomes one U+FFFD: a cut 3-byte sequence, a lone continuation.
      {Value::make_text("\xEF\xBF\xBD"
                        "x\xEF\xBF\xBD"),
       DataType::Text, "\xE2\x82x\x80"},
      {Value::make_uuid("\xEF\xBF\xBD"), DataType::UUID, "\xC0"},
  };
  // Checked in one direction only, because writing the repaired value would not give the damaged
  // bytes again.
  for (const auto& c : cases) EXPECT_EQ(Value::from_bytes(c.type, c.bytes), c.value) << c.value;
}

// The three text forms of one timestamp: `display` has no fraction, `cell` has a space and `iso` a
// T between date and time.
struct TimestampCase {
  Timestamp ts;
  std::string display;
  std::string cell;
  std::string iso;
};

TEST(TimestampText, ThreeFormsAndTheFractionRule) {
  // The fraction is written with 0, 3, 6 or 9 digits, the fewest that lose nothing: 500'000'000 ns
  // gives .500, 2'000 gives .000002 and 1'500 needs all nine, .000001500. Display cuts the
  // fraction off without rounding, so 999'999'999 ns stays at second 07. Years from 0 to 9999 have
  // four digits and no sign; others carry a sign and at least four digits, as in -0001 and +10000.
  const std::vector<TimestampCase> cases = {
      {ts(2024, 2, 29, 13, 5, 9, 500'000'000), "2024-02-29 13:05:09", "2024-02-29 13:05:09.500",
       "2024-02-29T13:05:09.500"},
      {ts(2024, 2, 29, 13, 5, 9), "2024-02-29 13:05:09", "2024-02-29 13:05:09", "2024-02-29T13:05:09"},
      {ts(1999, 12, 31, 23, 59, 59, 1'500), "1999-12-31 23:59:59", "1999-12-31 23:59:59.000001500",
       "1999-12-31T23:59:59.000001500"},
      {ts(1970, 1, 1, 0, 0, 0, 2'000), "1970-01-01 00:00:00", "1970-01-01 00:00:00.000002",
       "1970-01-01T00:00:00.000002"},
      {ts(1, 3, 4, 5, 6, 7, 999'999'999), "0001-03-04 05:06:07", "0001-03-04 05:06:07.999999999",
       "0001-03-04T05:06:07.999999999"},
      {ts(0, 1, 1, 0, 0, 0), "0000-01-01 00:00:00", "0000-01-01 00:00:00", "0000-01-01T00:00:00"},
      {ts(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59", "9999-12-31 23:59:59", "9999-12-31T23:59:59"},
      {ts(-1, 2, 28, 0, 0, 0), "-0001-02-28 00:00:00", "-0001-02-28 00:00:00", "-0001-02-28T00:00:00"},
      {ts(10000, 1, 1, 0, 0, 0, 10'000'000), "+10000-01-01 00:00:00", "+10000-01-01 00:00:00.010",
       "+10000-01-01T00:00:00.010"},
      {ts(-123456, 6, 15, 12, 0, 0), "-123456-06-15 12:00:00", "-123456-06-15 12:00:00",
       "-123456-06-15T12:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.ts.to_display(), c.display);
    EXPECT_EQ(c.ts.to_cell_text(), c.cell);
    EXPECT_EQ(c.ts.to_iso(), c.iso);
    // text_size() is checked against the ISO form, but holds for the cell form as well, since the
    // two differ just in the separator.
    EXPECT_EQ(c.ts.text_size(), c.iso.size()) << c.iso;
    EXPECT_EQ(c.ts.display_size(), c.display.size()) << c.display;
    // Equality here includes the nanoseconds, which is why the display form has no such check: its
    // fraction is gone.
    EXPECT_EQ(Timestamp::parse_cell(c.cell), c.ts) << c.cell;
    EXPECT_EQ(Timestamp::parse_iso(c.iso), c.ts) << c.iso;
  }
}

TEST(TimestampText, ParsersRefuseWhatIsNoDateAndTime) {
  // Fields must have their full width and lie in range, and the whole text must be used up, so a
  // trailing space is refused. A fraction needs one to nine digits; the entry with ten goes beyond
  // nanoseconds.
  const std::vector<std::string> bad_cells = {
      "",
      "2024-02-30 00:00:00",   // no such day
      "2023-02-29 00:00:00",   // not a leap year
      "1900-02-29 00:00:00",   // century, not a leap year
      "2024-13-01 00:00:00",   // month
      "2024-00-01 00:00:00",   // month
      "2024-01-01 24:00:00",   // hour
      "2024-01-01 23:60:00",   // minute
      "2024-01-01 23:59:60",   // leap second
      "2024-01-01T00:00:00",   // ISO separator in the cell form
      "2024-01-01 00:00:00.",  // point without digits
      "2024-01-01 00:00:00.1234567890",
      "2024-01-01 00:00:00 ",
      "2024-1-01 00:00:00",
      "10000-01-01 00:00:00",  // five digits need a sign
      "+999-01-01 00:00:00",   // a sign needs four digits
      "2024-01-01",
  };
  for (const auto& text : bad_cells) EXPECT_FALSE(Timestamp::parse_cell(text).has_value()) << text;
  // The separator is strict in both directions: the cell form refuses a T, and the ISO form
  // refuses a space.
  EXPECT_FALSE(Timestamp::parse_iso("2024-01-01 00:00:00").has_value());
  // Reading is more lenient than writing: two fraction digits are accepted as 250'000'000 ns,
  // although the same time would be written as .250.
  EXPECT_EQ(Timestamp::parse_cell("2024-01-31 08:00:00.25"), ts(2024, 1, 31, 8, 0, 0, 250'000'000));
  // A date alone means midnight, and text after the date is refused.
  EXPECT_EQ(Timestamp::parse_date("2024-01-31"), ts(2024, 1, 31, 0, 0, 0));
  EXPECT_FALSE(Timestamp::parse_date("2024-13-01").has_value());
  EXPECT_FALSE(Timestamp::parse_date("2024-01-31 00:00:00").has_value());
}

TEST(TimestampText, UnixTimeAndFieldsAgree) {
  EXPECT_EQ(Timestamp::from_unix(0), Timestamp());
  // 951782400 is midnight of 2000-02-29, a leap day in a century year; 3661 seconds more are 1
  // hour, 1 minute and 1 second.
  EXPECT_EQ(Timestamp::from_unix(951782400 + 3661, 7), ts(2000, 2, 29, 1, 1, 1, 7));
  // Times before 1970 must round down to the previous day; division that cuts toward zero would
  // put second -1 on 1970-01-01.
  EXPECT_EQ(Timestamp::from_unix(-1), ts(1969, 12, 31, 23, 59, 59));
  // Nanoseconds end at 999'999'999; a full second's worth is refused and not carried over into the
  // seconds.
  EXPECT_FALSE(Timestamp::from_unix(0, 1'000'000'000).has_value());
  EXPECT_FALSE(Timestamp::from_unix(std::numeric_limits<std::int64_t>::max()).has_value());
  // A negative year with different numbers in the other fields, so that a mix-up of two fields or
  // a sign error in the day count shows.
  const Timestamp t = ts(-4713, 11, 24, 12, 30, 45, 6);
  EXPECT_EQ(t.year(), -4713);
  EXPECT_EQ(t.month(), 11u);
  EXPECT_EQ(t.day(), 24u);
  EXPECT_EQ(t.hour(), 12u);
  EXPECT_EQ(t.minute(), 30u);
  EXPECT_EQ(t.second(), 45u);
  EXPECT_EQ(t.nanosecond(), 6u);
  // Called directly and not through ts(), which would record the expected refusal as a test
  // failure.
  EXPECT_FALSE(Timestamp::from_parts(Timestamp::kMaxYear + 1, 1, 1, 0, 0, 0).has_value());
}

}  // namespace
}  // namespace vorn
