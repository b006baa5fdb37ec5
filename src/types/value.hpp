#pragma once
// Value: one cell value, a tagged union of eight variants (the tag is also the record encoding's variant
// index, so the order of ValueKind must never change). Timestamp: a date and time of day without zone.
//
// Texts of a value:
//   to_string()   the display text, used everywhere a value is shown or keyed (table cells, primary-key
//                 index keys): "NULL", decimal integers, floats in the shortest digits that read back, in
//                 positional notation ("1", "0.00000015", "-0", "NaN", "inf"), "true"/"false", texts as they
//                 are, timestamps as "YYYY-MM-DD HH:MM:SS" (no fraction).
//   fmt_debug()   the variant name and payload, as parser messages print literals: Int(7), Text("a\"b").
//   to_bytes()    the cell bytes of the column files: big-endian numbers, raw UTF-8 text, timestamps as
//                 "YYYY-MM-DD HH:MM:SS" plus the fraction rule.
//   serialize()   the record encoding (docs/formats/record_encoding.md).
//
// Equality (equals, operator==) is exact: same variant and same payload, floats by their bits (NaN equals a
// NaN of the same bits, 0.0 differs from -0.0). Ordering (compare) exists only between two Int, two Float,
// two Double, two Text or two Timestamp values; any other pair is Incomparable, and so is a NaN.
//
// A Value is a plain value type: copies are independent, no sharing, no locking.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "types/data_type.hpp"
#include "types/record.hpp"
#include "types/status.hpp"

namespace vorn {

// A proleptic Gregorian date with a second of the day and a nanosecond count (0..999,999,999). Years from
// kMinYear to kMaxYear; texts write a year outside 0..9999 with an explicit sign and at least four digits.
// Ordered chronologically.
class Timestamp {
 public:
  static constexpr std::int32_t kMinYear = -999999;
  static constexpr std::int32_t kMaxYear = 999999;

  // 1970-01-01 00:00:00.
  Timestamp() = default;
  // None when a field is out of range (month 1..12, a day of that month, hour 0..23, minute and second
  // 0..59, nanos 0..999,999,999, the year range).
  static std::optional<Timestamp> from_parts(std::int32_t year, unsigned month, unsigned day, unsigned hour,
                                             unsigned minute, unsigned second, std::uint32_t nanos = 0);
  // From seconds since 1970-01-01 00:00:00 (negative before) and a nanosecond count (0..999,999,999).
  static std::optional<Timestamp> from_unix(std::int64_t seconds, std::uint32_t nanos = 0);

  // "YYYY-MM-DD HH:MM:SS" with an optional fraction "." and 1 to 9 digits: the cell-bytes form.
  static std::optional<Timestamp> parse_cell(std::string_view text);
  // "YYYY-MM-DDTHH:MM:SS" with an optional fraction: the record form.
  static std::optional<Timestamp> parse_iso(std::string_view text);
  // "YYYY-MM-DD", at midnight.
  static std::optional<Timestamp> parse_date(std::string_view text);

  // "YYYY-MM-DD HH:MM:SS", no fraction.
  std::string to_display() const;
  // The display text followed by the fraction: nothing for 0 ns, else "." and 3 digits of milliseconds
  // when whole, else 6 digits of microseconds when whole, else 9 digits of nanoseconds.
  std::string to_cell_text() const;
  // As to_cell_text() with "T" between date and time.
  std::string to_iso() const;
  // Byte length of to_iso() (and of to_cell_text()), computed without formatting.
  std::size_t text_size() const;
  // Byte length of to_display(), computed without formatting.
  std::size_t display_size() const;
  // Append the forms to `out` without a temporary.
  void append_cell_text(std::string& out) const { append_text(out, ' ', true); }
  void append_iso(std::string& out) const { append_text(out, 'T', true); }

  std::int32_t year() const;
  unsigned month() const;
  unsigned day() const;
  unsigned hour() const { return seconds_ / 3600; }
  unsigned minute() const { return seconds_ / 60 % 60; }
  unsigned second() const { return seconds_ % 60; }
  std::uint32_t nanosecond() const { return nanos_; }
  std::int32_t days_since_epoch() const { return days_; }
  std::uint32_t seconds_of_day() const { return seconds_; }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend auto operator<=>(const Timestamp&, const Timestamp&) = default;

 private:
  Timestamp(std::int32_t days, std::uint32_t seconds, std::uint32_t nanos)
      : days_(days), seconds_(seconds), nanos_(nanos) {}
  void append_text(std::string& out, char separator, bool with_fraction) const;
  static std::optional<Timestamp> parse(std::string_view text, char separator);

  // Field order gives the chronological order of the defaulted comparison.
  std::int32_t days_ = 0;      // days since 1970-01-01
  std::uint32_t seconds_ = 0;  // 0..86399
  std::uint32_t nanos_ = 0;    // 0..999,999,999
};

// The variants, in tag order.
enum class ValueKind : std::uint8_t { Null, Int, Float, Double, Bool, Text, Timestamp, UUID };
inline constexpr std::uint32_t kValueKindCount = 8;

// "Null", "Int", "Float", "Double", "Bool", "Text", "Timestamp", "UUID".
std::string_view value_kind_name(ValueKind kind);
// The variant a column of the type holds: Int for Serial and Int, Float for Float, and so on.
ValueKind value_kind_for(DataType type);

enum class Ordering { Less, Equal, Greater, Incomparable };

class Value {
 public:
  Value() = default;  // Null
  static Value null() { return Value(); }
  static Value make_int(std::int32_t v) { return Value(std::in_place_index<1>, v); }
  static Value make_float(float v) { return Value(std::in_place_index<2>, v); }
  static Value make_double(double v) { return Value(std::in_place_index<3>, v); }
  static Value make_bool(bool v) { return Value(std::in_place_index<4>, v); }
  static Value make_text(std::string v) { return Value(std::in_place_index<5>, std::move(v)); }
  static Value make_timestamp(Timestamp v) { return Value(std::in_place_index<6>, v); }
  static Value make_uuid(std::string v) { return Value(std::in_place_index<7>, std::move(v)); }

  ValueKind kind() const { return static_cast<ValueKind>(payload_.index()); }
  std::string_view kind_name() const { return value_kind_name(kind()); }
  bool is_null() const { return kind() == ValueKind::Null; }

  // Payload access; the variant must match (std::bad_variant_access otherwise).
  std::int32_t as_int() const { return std::get<1>(payload_); }
  float as_float() const { return std::get<2>(payload_); }
  double as_double() const { return std::get<3>(payload_); }
  bool as_bool() const { return std::get<4>(payload_); }
  // The text of a Text or a UUID value.
  const std::string& as_text() const;
  const Timestamp& as_timestamp() const { return std::get<6>(payload_); }

  std::string to_string() const;
  // Byte length of to_string(), computed without building the text.
  std::size_t display_size() const;
  void fmt_debug(std::string& out) const;
  std::string debug_string() const;

  bool equals(const Value& other) const;
  Ordering compare(const Value& other) const;
  Value clone() const { return *this; }

  // Cell bytes of a non-null value (empty for Null, which column files cannot hold).
  std::string to_bytes() const;
  void append_bytes(std::string& out) const;
  // The value a column of `type` holds for the given cell bytes: Int/Float/Double from big-endian bytes
  // (Null when the size is not the type's cell size), Bool true exactly for the byte 1, Text and UUID as
  // UTF-8 with invalid sequences replaced by U+FFFD, Timestamp parsed from the cell-bytes form (Null when
  // it does not parse).
  static Value from_bytes(DataType type, std::string_view bytes);

  // Record encoding: u32 tag, then the payload (Timestamp as its ISO text).
  void serialize(RecordWriter& writer) const;
  // A failure also fails `reader`.
  static Result<Value> deserialize(RecordReader& reader);
  static Result<Value> deserialize(std::string_view bytes);
  // Encoded size in the record encoding, computed without encoding.
  std::size_t serialized_size() const;

  friend bool operator==(const Value& a, const Value& b) { return a.equals(b); }

 private:
  using Payload =
      std::variant<std::monostate, std::int32_t, float, double, bool, std::string, Timestamp, std::string>;
  // The payload is built in place: moving a temporary variant in makes g++ 12 at -O2 with the address
  // sanitizer warn that the moved-from string may be uninitialized.
  template <std::size_t Index, typename Arg>
  Value(std::in_place_index_t<Index> index, Arg&& arg) : payload_(index, std::forward<Arg>(arg)) {}
  Payload payload_;
};

// Encoded size of a list of values (the u64 count and every value).
std::size_t values_serialized_size(std::span<const Value> values);

// Writes `text` between double quotes with backslash escapes (\" \\ \t \r \n \0, \u{hex} for other control
// characters); other characters stand as they are.
void write_debug_quoted(std::string& out, std::string_view text);

// Shortest digits that read back to the same value, positional, no exponent; "-0", "NaN", "inf", "-inf".
std::string format_float(float v);
std::string format_double(double v);

// Prints the debug text (for test failure messages).
std::ostream& operator<<(std::ostream& os, const Value& value);
std::ostream& operator<<(std::ostream& os, const Timestamp& ts);

}  // namespace vorn
