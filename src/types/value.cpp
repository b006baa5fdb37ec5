/*
 * Turns timestamps, floats and tagged cell values into their display, debug, cell-byte and record
 * forms, and reads the cell-byte and record forms back. A timestamp text passes through a cursor
 * that checks syntax, then one range check, and is held as a day number, a second of the day and
 * nanoseconds. Both float text styles draw on one shortest-digits step and differ in layout. The
 * value methods switch on the tag and hand the payload to these helpers. Several size functions
 * predict a text's length without building it, so each must change together with the writer it
 * mirrors.
 */
#include "types/value.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <ostream>
#include <system_error>

#include "types/utf8.hpp"

namespace vorn {

// ---------------------------------------------------------------------------------------------------------
// Calendar arithmetic (proleptic Gregorian, days since 1970-01-01), after H. Hinnant's civil algorithms.

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

struct CivilDate {
  std::int32_t year;
  unsigned month;
  unsigned day;
};

// Only remainders of zero are tested, so negative years work too. 2000 is a leap year by the 400
// rule, while 1900 is not.
constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// m must be 1..12, because it indexes the table directly.
constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Counts in 400-year eras of 146097 days from 0000-03-01, then shifts by 719468 so that 1970-01-01
// becomes 0. For that date y is 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080
// is exactly 719468.
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month offsets below.
  y -= m <= 2;
  // Integer division truncates toward zero, so negative years are shifted first to round down: y =
  // -1 gives era -1 and yoe 399, not era 0 and a negative yoe.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months run from March = 0, and (153 * month + 2) / 5 is the number of days before the month: 0
  // for March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of days_from_civil: the same March-based year and eras, undone step by step.
constexpr CivilDate civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out the leap days before dividing by 365. On the last day of an era, doe
  // = 146096, they give 146096 - 100 + 4 - 1 = 145999 and so year 399; a plain division would give
  // 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Inverts the month offset formula: doy 30 gives 152 / 153 = 0 (March) and doy 31 gives 157 /
  // 153 = 1 (April).
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the following calendar year, undoing the shift in
  // days_from_civil.
  return {static_cast<std::int32_t>(y + (m <= 2)), m, d};
}

// The day numbers of the year limits let from_unix check its range without converting to a
// calendar date. Both fit in 32 bits, the width of the stored day number.
constexpr std::int64_t kMinDays = days_from_civil(Timestamp::kMinYear, 1, 1);
constexpr std::int64_t kMaxDays = days_from_civil(Timestamp::kMaxYear, 12, 31);

// width is a minimum: shorter numbers get leading zeros and longer ones are written whole. The
// digits come out lowest first, so they are buffered and then copied in reverse; 24 chars hold the
// 20 digits of the largest 64-bit value.
void append_digits(std::string& out, std::uint64_t v, int width) {
  char buf[24];
  int n = 0;
  // The loop runs at least once, so that 0 yields one digit.
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Exactly `width` digits of v (v < 10^width) at `out`.
void put_fixed_digits(char* out, unsigned v, int width) {
  // Filling from the right leaves leading zeros in place by itself: 7 with width 2 becomes "07".
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

// Starts at 1 because 0 also takes one digit, which matches append_digits with a small width.
std::size_t digit_count(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}

// The fraction rule: nothing, or "." with 3, 6 or 9 digits, the fewest that hold the nanoseconds exactly.
void append_fraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  out.push_back('.');
  // The widths keep leading zeros that carry value: 1'000 ns is written ".000001", 120'000'000 ns
  // ".120" and 1'500 ns ".000001500".
  if (nanos % 1'000'000 == 0) {
    append_digits(out, nanos / 1'000'000, 3);
  } else if (nanos % 1'000 == 0) {
    append_digits(out, nanos / 1'000, 6);
  } else {
    append_digits(out, nanos, 9);
  }
}

// The length of what append_fraction writes, point included. The tests must stay the same in both,
// since serialize() writes a length built on this one ahead of the text.
std::size_t fraction_size(std::uint32_t nanos) {
  if (nanos == 0) return 0;
  if (nanos % 1'000'000 == 0) return 4;
  if (nanos % 1'000 == 0) return 7;
  return 10;
}

// Year as four digits with leading zeros for 0..9999, else with a sign and at least four digits.
void append_year(std::string& out, std::int32_t year) {
  if (year >= 0 && year <= 9999) {
    append_digits(out, static_cast<std::uint64_t>(year), 4);
    return;
  }
  out.push_back(year < 0 ? '-' : '+');
  // Widened to 64 bits before std::abs, because the absolute value of the smallest 32-bit integer
  // does not fit in 32 bits.
  append_digits(out, static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(year))), 4);
}

std::size_t year_size(std::int32_t year) {
  if (year >= 0 && year <= 9999) return 4;
  // One byte for the sign, then the padded digits: year -5 is "-0005", five bytes, and year 12345
  // is "+12345", six bytes.
  return 1 + std::max<std::size_t>(4, digit_count(static_cast<std::uint64_t>(std::abs(std::int64_t{year}))));
}

// A small cursor for the fixed timestamp patterns.
class TextCursor {
 public:
  explicit TextCursor(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ == text_.size(); }
  // Moves on only when the character matches, so a caller can try an optional character and carry
  // on from the same place.
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Exactly `count` ASCII digits.
  std::optional<unsigned> digits(std::size_t count) {
    // pos_ never passes the end, so the subtraction cannot wrap. The cursor moves only after every
    // digit has been checked. Callers ask for at most nine digits, which fit in a 32-bit unsigned.
    if (text_.size() - pos_ < count) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += count;
    return v;
  }
  // Four digits, or a sign followed by four to six digits.
  std::optional<std::int32_t> year() {
    // The plus is tried only when there was no minus, so at most one sign is consumed.
    const bool negative = literal('-');
    const bool sign = negative || literal('+');
    if (!sign) {
      const auto v = digits(4);
      if (!v) return std::nullopt;
      return static_cast<std::int32_t>(*v);
    }
    // The whole run of digits is measured first, so a signed year of seven digits is refused
    // instead of being cut after six. Six digits are enough for kMinYear and kMaxYear.
    std::size_t n = 0;
    while (pos_ + n < text_.size() && text_[pos_ + n] >= '0' && text_[pos_ + n] <= '9') ++n;
    if (n < 4 || n > 6) return std::nullopt;
    const auto v = digits(n);
    return negative ? -static_cast<std::int32_t>(*v) : static_cast<std::int32_t>(*v);
  }
  // Optional "." and 1 to 9 digits, as nanoseconds.
  std::optional<std::uint32_t> fraction() {
    // No point means a valid fraction of 0; a point without digits after it is an error and gives
    // nullopt.
    if (!literal('.')) return 0;
    std::size_t n = 0;
    while (pos_ + n < text_.size() && text_[pos_ + n] >= '0' && text_[pos_ + n] <= '9') ++n;
    if (n < 1 || n > 9) return std::nullopt;
    std::uint32_t v = *digits(n);
    // Scales the digits up to nanoseconds: ".5" is read as 5 and multiplied by ten eight times,
    // giving 500,000,000.
    for (std::size_t i = n; i < 9; ++i) v *= 10;
    return v;
  }

 private:
  // Only a view, so the text must outlive the cursor.
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Fields that passed the syntax check only: month 13 or day 0 can stand here until from_parts
// refuses them.
struct DateFields {
  std::int32_t year;
  unsigned month, day;
};

// Takes the cursor by reference and leaves it just after the day, where the caller goes on with a
// separator and time or demands the end of the text.
std::optional<DateFields> parse_date_fields(TextCursor& in) {
  const auto year = in.year();
  if (!year || !in.literal('-')) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || !in.literal('-')) return std::nullopt;
  const auto day = in.digits(2);
  if (!day) return std::nullopt;
  return DateFields{*year, *month, *day};
}

}  // namespace

std::optional<Timestamp> Timestamp::from_parts(std::int32_t year, unsigned month, unsigned day, unsigned hour,
                                               unsigned minute, unsigned second, std::uint32_t nanos) {
  // The month must be checked before the next line, where days_in_month uses it as a table index.
  if (year < kMinYear || year > kMaxYear || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > days_in_month(year, month)) return std::nullopt;
  // Second 60 is refused, so leap seconds cannot be represented and the second of the day stays at
  // or below 86399.
  if (hour > 23 || minute > 59 || second > 59 || nanos >= kNanosPerSecond) return std::nullopt;
  return Timestamp(static_cast<std::int32_t>(days_from_civil(year, month, day)),
                   hour * 3600 + minute * 60 + second, nanos);
}

std::optional<Timestamp> Timestamp::from_unix(std::int64_t seconds, std::uint32_t nanos) {
  if (nanos >= kNanosPerSecond) return std::nullopt;
  std::int64_t days = seconds / kSecondsPerDay;
  std::int64_t rest = seconds % kSecondsPerDay;
  // Division truncates toward zero, so a time before 1970 can leave a negative rest. -1 gives day
  // 0 and rest -1, which becomes day -1 and second 86399: 1969-12-31 23:59:59.
  if (rest < 0) {
    rest += kSecondsPerDay;
    --days;
  }
  // Must come before the cast below, since the day number of an arbitrary 64-bit input need not
  // fit in 32 bits.
  if (days < kMinDays || days > kMaxDays) return std::nullopt;
  return Timestamp(static_cast<std::int32_t>(days), static_cast<std::uint32_t>(rest), nanos);
}

std::optional<Timestamp> Timestamp::parse(std::string_view text, char separator) {
  TextCursor in(text);
  const auto date = parse_date_fields(in);
  if (!date || !in.literal(separator)) return std::nullopt;
  const auto hour = in.digits(2);
  if (!hour || !in.literal(':')) return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute || !in.literal(':')) return std::nullopt;
  const auto second = in.digits(2);
  if (!second) return std::nullopt;
  const auto nanos = in.fraction();
  // Anything after the seconds or the fraction, such as a zone suffix or a space, makes the whole
  // text invalid.
  if (!nanos || !in.at_end()) return std::nullopt;
  return from_parts(date->year, date->month, date->day, *hour, *minute, *second, *nanos);
}

std::optional<Timestamp> Timestamp::parse_cell(std::string_view text) { return parse(text, ' '); }
std::optional<Timestamp> Timestamp::parse_iso(std::string_view text) { return parse(text, 'T'); }

std::optional<Timestamp> Timestamp::parse_date(std::string_view text) {
  TextCursor in(text);
  const auto date = parse_date_fields(in);
  if (!date || !in.at_end()) return std::nullopt;
  return from_parts(date->year, date->month, date->day, 0, 0, 0);
}

// The date is not stored, so year(), month() and day() each run the full conversion. Code that
// needs several fields does better to call civil_from_days once, as append_text does.
std::int32_t Timestamp::year() const { return civil_from_days(days_).year; }
unsigned Timestamp::month() const { return civil_from_days(days_).month; }
unsigned Timestamp::day() const { return civil_from_days(days_).day; }

void Timestamp::append_text(std::string& out, char separator, bool with_fraction) const {
  const CivilDate date = civil_from_days(days_);
  // The common four-digit year and a fraction-free time are written in one piece; the rest field by field.
  if (date.year < 0 || date.year > 9999) {
    append_year(out, date.year);
  } else {
    char fixed[4];
    put_fixed_digits(fixed, static_cast<unsigned>(date.year), 4);
    out.append(fixed, 4);
  }
  // Month, day and time have fixed widths, so these 15 bytes have the same length for every
  // timestamp; display_size() counts on that.
  char rest[15];
  rest[0] = '-';
  put_fixed_digits(rest + 1, date.month, 2);
  rest[3] = '-';
  put_fixed_digits(rest + 4, date.day, 2);
  rest[6] = separator;
  put_fixed_digits(rest + 7, hour(), 2);
  rest[9] = ':';
  put_fixed_digits(rest + 10, minute(), 2);
  rest[12] = ':';
  put_fixed_digits(rest + 13, second(), 2);
  out.append(rest, sizeof rest);
  if (with_fraction) append_fraction(out, nanos_);
}

std::string Timestamp::to_display() const {
  std::string out;
  append_text(out, ' ', false);
  return out;
}

std::string Timestamp::to_cell_text() const {
  std::string out;
  append_text(out, ' ', true);
  return out;
}

std::string Timestamp::to_iso() const {
  std::string out;
  append_text(out, 'T', true);
  return out;
}

// Holds for both the cell and the ISO form, as they differ only in a one-byte separator.
std::size_t Timestamp::text_size() const { return display_size() + fraction_size(nanos_); }

std::size_t Timestamp::display_size() const {
  // Days of the years 0 to 9999, whose years have four digits, need no calendar arithmetic.
  constexpr std::int64_t kFirstFourDigitDay = days_from_civil(0, 1, 1);
  constexpr std::int64_t kLastFourDigitDay = days_from_civil(9999, 12, 31);
  const bool four_digits = days_ >= kFirstFourDigitDay && days_ <= kLastFourDigitDay;
  // Only a year outside 0..9999 needs the calendar conversion. The 15 is the size of the fixed
  // part that append_text writes after the year.
  return (four_digits ? 4 : year_size(year())) + 15;
}

// ---------------------------------------------------------------------------------------------------------
// Float texts.

namespace {

// Shortest round-trip digits of a finite, non-zero |v| and the decimal exponent of the first digit:
// v = 0.d1d2d3... * 10^(exponent + 1).
// The mantissa of |v|'s shortest round-trip scientific text ("1.5" of "1.5e-07"), kept in buf, and the
// decimal exponent of its first digit: v = 0.d1d2d3... * 10^(exponent + 1) for finite, non-zero v.
template <typename F>
std::string_view shortest_mantissa(F v, char (&buf)[64], int& exponent) {
  // Without a precision argument, std::to_chars writes the fewest digits that read back to the
  // same value of type F. The returned view points into buf, so the caller must keep buf alive
  // while using it.
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  const std::size_t e = text.find('e');
  // std::from_chars accepts a minus but no plus, so a plus is skipped: "e+16" is read from "16"
  // and "e-07" from "-07", giving -7.
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  return text.substr(0, e);
}

// Drops the point, so 1.5e-07 becomes digits "15" with exponent -7, the form append_positional
// takes.
template <typename F>
void shortest_digits(F v, std::string& digits, int& exponent) {
  char buf[64];
  digits.clear();
  for (char c : shortest_mantissa(v, buf, exponent))
    if (c != '.') digits.push_back(c);
}

// The length of format_shortest(v) for a finite, non-zero v, without building it.
template <typename F>
std::size_t shortest_positional_size(F v) {
  // Follows the branches of append_positional with min_fraction 0, so the two must change
  // together.
  char buf[64];
  int exponent = 0;
  const std::string_view mantissa = shortest_mantissa(v, buf, exponent);
  const int len = static_cast<int>(mantissa.size()) - (mantissa.size() > 1 ? 1 : 0);  // without the point
  const std::size_t sign = std::signbit(v) ? 1 : 0;
  // Counts "0.", the zeros after the point and the digits: 1.5e-7 gives 2 + (7 - 1 + 2) = 10, the
  // length of "0.00000015".
  if (exponent < 0) return sign + 2 + static_cast<std::size_t>(-exponent - 1 + len);
  const int int_len = exponent + 1;
  // The point counts only when digits remain behind it: 12.5 has len 3 and int_len 2, so 4 bytes;
  // 1000 has len 1 and int_len 4, also 4 bytes.
  return sign + static_cast<std::size_t>(len > int_len ? len + 1 : int_len);
}

// The length of format_shortest(v).
template <typename F>
std::size_t float_display_size(F v) {
  if (std::isnan(v)) return 3;                 // "NaN"
  if (std::isinf(v)) return v < 0 ? 4 : 3;     // "-inf", "inf"
  if (v == 0) return std::signbit(v) ? 2 : 1;  // "-0", "0"
  return shortest_positional_size(v);
}

// True (and the text written) for NaN and the infinities.
template <typename F>
bool append_special(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    return false;
  }
  return true;
}

// digits * 10^(exponent - len + 1) in plain positional notation; min_fraction digits after the point.
void append_positional(std::string& out, const std::string& digits, int exponent, int min_fraction) {
  const int len = static_cast<int>(digits.size());
  if (exponent >= 0) {
    const int int_len = exponent + 1;
    // Zeros fill the places past the last digit: "15" with exponent 3 becomes "1500".
    for (int i = 0; i < int_len; ++i) out.push_back(i < len ? digits[static_cast<std::size_t>(i)] : '0');
    int frac = len - int_len;
    if (frac > 0) {
      out.push_back('.');
      // The digits left after the integer part: "125" with exponent 1 becomes "12.5".
      out.append(digits, static_cast<std::size_t>(int_len), std::string::npos);
    } else if (min_fraction > 0) {
      out.push_back('.');
      out.append(static_cast<std::size_t>(min_fraction), '0');
    }
    return;
  }
  // min_fraction plays no part below 1, because digits always follow the point here. "15" with
  // exponent -2 becomes "0.", one zero and "15", so 0.015.
  out += "0.";
  out.append(static_cast<std::size_t>(-exponent - 1), '0');
  out += digits;
}

// F must stay the value's own type: 0.1f prints as "0.1", but widened to double first it would
// need many more digits to read back. The sign is taken from the sign bit, so negative zero keeps
// its minus.
template <typename F>
std::string format_shortest(F v) {
  std::string out;
  if (append_special(out, v)) return out;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out.push_back('0');
    return out;
  }
  std::string digits;
  int exponent = 0;
  shortest_digits(v, digits, exponent);
  append_positional(out, digits, exponent, 0);
  return out;
}

// Debug form: positional with at least one fractional digit for 1e-4 <= |v| < 1e16 (and zero), otherwise
// exponent form ("1e16", "1.5e-7").
template <typename F>
void append_float_debug(std::string& out, F v) {
  if (append_special(out, v)) return;
  if (std::signbit(v)) out.push_back('-');
  if (v == 0) {
    out += "0.0";
    return;
  }
  std::string digits;
  int exponent = 0;
  shortest_digits(v, digits, exponent);
  // The exponent belongs to the first digit, so 0.0001 (exponent -4) is still positional and
  // prints "0.0001", while 1e16 (exponent 16) takes the exponent form.
  if (exponent >= -4 && exponent < 16) {
    append_positional(out, digits, exponent, 1);
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  out.push_back('e');
  out += std::to_string(exponent);
}

// Writes the low `width` bytes of v, highest first: 258 with width 4 gives the bytes 0, 0, 1, 2.
void append_be(std::string& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

std::uint64_t read_be(std::string_view bytes) {
  std::uint64_t v = 0;
  // The cast to unsigned char stops a byte of 0x80 or more from being sign-extended and
  // overwriting the higher bytes already read.
  for (char c : bytes) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Decodes one UTF-8 scalar at s[i] (valid input assumed); returns its length.
std::size_t decode_scalar(std::string_view s, std::size_t i, char32_t& cp) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
  // A sequence cut off by the end of the text counts as one byte, so the loop below never reads
  // past the end.
  if (i + n > s.size()) n = 1;
  // The shifted mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three,
  // 0x07 for four. E2 82 AC thus gives 2, then 0x82, then 0x20AC.
  cp = n == 1 ? b0 : b0 & (0x7f >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return n;
}

// Skips leading zero digits but stops at the last one, so 0 still prints "0" and 0x1b prints "1b".
void append_hex(std::string& out, std::uint32_t v) {
  constexpr char kHex[] = "0123456789abcdef";
  int shift = 28;
  while (shift > 0 && ((v >> shift) & 0xf) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xf]);
}

}  // namespace

std::string format_float(float v) { return format_shortest(v); }
std::string format_double(double v) { return format_shortest(v); }

void write_debug_quoted(std::string& out, std::string_view text) {
  // Replacing invalid sequences first gives decode_scalar the well-formed input it assumes, and
  // makes the result valid UTF-8 for any bytes.
  const std::string valid = utf8_lossy(text);
  out.push_back('"');
  for (std::size_t i = 0; i < valid.size();) {
    char32_t cp = 0;
    const std::size_t n = decode_scalar(valid, i, cp);
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
          out += "\\u{";
          append_hex(out, static_cast<std::uint32_t>(cp));
          out.push_back('}');
        } else {
          out.append(valid, i, n);
        }
    }
    i += n;
  }
  out.push_back('"');
}

// ---------------------------------------------------------------------------------------------------------
// Value.

namespace {

// Indexed by the tag, so the names must stand in the order of ValueKind.
constexpr std::array<std::string_view, kValueKindCount> kKindNames = {"Null", "Int",  "Float",     "Double",
                                                                      "Bool", "Text", "Timestamp", "UUID"};

template <typename F>
Ordering compare_floats(F a, F b) {
  // Needed because every < and > with a NaN is false, which would otherwise fall through to Equal.
  // 0.0 and -0.0 do compare Equal here, although Value::equals tells them apart.
  if (std::isnan(a) || std::isnan(b)) return Ordering::Incomparable;
  if (a < b) return Ordering::Less;
  if (a > b) return Ordering::Greater;
  return Ordering::Equal;
}

template <typename T>
Ordering from_three_way(const T& a, const T& b) {
  const auto c = a <=> b;
  if (c < 0) return Ordering::Less;
  if (c > 0) return Ordering::Greater;
  return Ordering::Equal;
}

}  // namespace

std::string_view value_kind_name(ValueKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

ValueKind value_kind_for(DataType type) {
  switch (type) {
    case DataType::Serial:
    case DataType::Int:
      return ValueKind::Int;
    case DataType::Float:
      return ValueKind::Float;
    case DataType::Double:
      return ValueKind::Double;
    case DataType::Bool:
      return ValueKind::Bool;
    case DataType::Text:
      return ValueKind::Text;
    case DataType::Timestamp:
      return ValueKind::Timestamp;
    case DataType::UUID:
      return ValueKind::UUID;
  }
  // Reached only when the type matches none of the cases above.
  return ValueKind::Null;
}

const std::string& Value::as_text() const {
  // Access goes by index because the variant holds std::string twice, which rules out std::get by
  // type. Any kind other than UUID goes to index 5, which throws unless the value is a Text.
  return kind() == ValueKind::UUID ? std::get<7>(payload_) : std::get<5>(payload_);
}

std::string Value::to_string() const {
  switch (kind()) {
    case ValueKind::Null:
      return "NULL";
    case ValueKind::Int:
      return std::to_string(as_int());
    case ValueKind::Float:
      return format_float(as_float());
    case ValueKind::Double:
      return format_double(as_double());
    case ValueKind::Bool:
      return as_bool() ? "true" : "false";
    case ValueKind::Text:
    case ValueKind::UUID:
      return as_text();
    case ValueKind::Timestamp:
      // The display form drops the fraction, so timestamps that differ only in nanoseconds give
      // the same text.
      return as_timestamp().to_display();
  }
  return {};
}

// Must agree with to_string() kind by kind.
std::size_t Value::display_size() const {
  switch (kind()) {
    case ValueKind::Null:
      return 4;
    case ValueKind::Int: {
      // Widened to 64 bits so that the smallest 32-bit integer can be negated: -2147483648 gives 1
      // + 10 = 11.
      const std::int64_t v = as_int();
      return (v < 0 ? 1 : 0) + digit_count(static_cast<std::uint64_t>(v < 0 ? -v : v));
    }
    case ValueKind::Float:
      return float_display_size(as_float());
    case ValueKind::Double:
      return float_display_size(as_double());
    case ValueKind::Bool:
      return as_bool() ? 4 : 5;
    case ValueKind::Text:
    case ValueKind::UUID:
      return as_text().size();
    case ValueKind::Timestamp:
      return as_timestamp().display_size();
  }
  return 0;
}

void Value::fmt_debug(std::string& out) const {
  out += kind_name();
  // Null prints as the bare name, without parentheses.
  if (is_null()) return;
  out.push_back('(');
  switch (kind()) {
    case ValueKind::Null:
      break;
    case ValueKind::Int:
      out += std::to_string(as_int());
      break;
    case ValueKind::Float:
      append_float_debug(out, as_float());
      break;
    case ValueKind::Double:
      append_float_debug(out, as_double());
      break;
    case ValueKind::Bool:
      out += as_bool() ? "true" : "false";
      break;
    case ValueKind::Text:
    case ValueKind::UUID:
      write_debug_quoted(out, as_text());
      break;
    case ValueKind::Timestamp:
      out += as_timestamp().to_iso();
      break;
  }
  out.push_back(')');
}

std::string Value::debug_string() const {
  std::string out;
  fmt_debug(out);
  return out;
}

bool Value::equals(const Value& other) const {
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case ValueKind::Null:
      return true;
    case ValueKind::Int:
      return as_int() == other.as_int();
    case ValueKind::Float:
      // Comparing bits makes a NaN equal to its own copy, which the float == would deny.
      return std::bit_cast<std::uint32_t>(as_float()) == std::bit_cast<std::uint32_t>(other.as_float());
    case ValueKind::Double:
      return std::bit_cast<std::uint64_t>(as_double()) == std::bit_cast<std::uint64_t>(other.as_double());
    case ValueKind::Bool:
      return as_bool() == other.as_bool();
    case ValueKind::Text:
    case ValueKind::UUID:
      return as_text() == other.as_text();
    case ValueKind::Timestamp:
      return as_timestamp() == other.as_timestamp();
  }
  return false;
}

Ordering Value::compare(const Value& other) const {
  // No conversion between numeric kinds takes place: an Int 1 and a Double 1.0 are Incomparable.
  if (kind() != other.kind()) return Ordering::Incomparable;
  switch (kind()) {
    case ValueKind::Int:
      return from_three_way(as_int(), other.as_int());
    case ValueKind::Float:
      return compare_floats<float>(as_float(), other.as_float());
    case ValueKind::Double:
      return compare_floats<double>(as_double(), other.as_double());
    case ValueKind::Text:
      // std::string compares through char_traits<char>, which orders bytes as unsigned char.
      return from_three_way(std::string_view(as_text()), std::string_view(other.as_text()));
    case ValueKind::Timestamp:
      return from_three_way(as_timestamp(), other.as_timestamp());
    // These kinds have equality but no order, so even two equal Bool or UUID values give
    // Incomparable. Use equals() to test for sameness.
    case ValueKind::Null:
    case ValueKind::Bool:
    case ValueKind::UUID:
      break;
  }
  return Ordering::Incomparable;
}

std::string Value::to_bytes() const {
  std::string out;
  append_bytes(out);
  return out;
}

void Value::append_bytes(std::string& out) const {
  switch (kind()) {
    case ValueKind::Null:
      break;
    case ValueKind::Int:
      // The cast gives the two's complement bits, so -1 is stored as four 0xff bytes; from_bytes
      // reverses it.
      append_be(out, static_cast<std::uint32_t>(as_int()), 4);
      break;
    case ValueKind::Float:
      append_be(out, std::bit_cast<std::uint32_t>(as_float()), 4);
      break;
    case ValueKind::Double:
      append_be(out, std::bit_cast<std::uint64_t>(as_double()), 8);
      break;
    case ValueKind::Bool:
      out.push_back(as_bool() ? 1 : 0);
      break;
    case ValueKind::Text:
    case ValueKind::UUID:
      out += as_text();
      break;
    case ValueKind::Timestamp:
      // Unlike the display text, this form keeps the fraction, so parse_cell gets the exact
      // timestamp back.
      as_timestamp().append_cell_text(out);
      break;
  }
}

Value Value::from_bytes(DataType type, std::string_view bytes) {
  const auto fixed = fixed_cell_size(type);
  // A fixed-size type with the wrong number of bytes becomes Null here, before the cases below
  // interpret the bytes.
  if (fixed && bytes.size() != *fixed) return Value();
  switch (type) {
    case DataType::Serial:
    case DataType::Int:
      return make_int(static_cast<std::int32_t>(static_cast<std::uint32_t>(read_be(bytes))));
    case DataType::Float:
      return make_float(std::bit_cast<float>(static_cast<std::uint32_t>(read_be(bytes))));
    case DataType::Double:
      return make_double(std::bit_cast<double>(read_be(bytes)));
    case DataType::Bool:
      return make_bool(bytes[0] == 1);
    case DataType::Text:
      return make_text(utf8_lossy(bytes));
    case DataType::UUID:
      return make_uuid(utf8_lossy(bytes));
    case DataType::Timestamp:
      if (auto ts = Timestamp::parse_cell(bytes)) return make_timestamp(*ts);
      return Value();
  }
  return Value();
}

void Value::serialize(RecordWriter& writer) const {
  // The tag is written as a number, and deserialize() casts it straight back to ValueKind.
  writer.write_variant(static_cast<std::uint32_t>(kind()));
  switch (kind()) {
    case ValueKind::Null:
      break;
    case ValueKind::Int:
      writer.write_i32(as_int());
      break;
    case ValueKind::Float:
      writer.write_f32(as_float());
      break;
    case ValueKind::Double:
      writer.write_f64(as_double());
      break;
    case ValueKind::Bool:
      writer.write_bool(as_bool());
      break;
    case ValueKind::Text:
    case ValueKind::UUID:
      writer.write_text(as_text());
      break;
    case ValueKind::Timestamp:
      // The text's length is known without formatting, so the text goes straight into the record.
      writer.write_u64(as_timestamp().text_size());
      as_timestamp().append_iso(writer.out());
      break;
  }
}

Result<Value> Value::deserialize(RecordReader& reader) {
  const auto kind = static_cast<ValueKind>(reader.read_variant(kValueKindCount));
  Value value;
  // A failed tag read takes the Null branch, so no payload is read for an unknown kind; the status
  // check at the end then reports the failure.
  switch (reader.ok() ? kind : ValueKind::Null) {
    case ValueKind::Null:
      break;
    case ValueKind::Int:
      value = make_int(reader.read_i32());
      break;
    case ValueKind::Float:
      value = make_float(reader.read_f32());
      break;
    case ValueKind::Double:
      value = make_double(reader.read_f64());
      break;
    case ValueKind::Bool:
      value = make_bool(reader.read_bool());
      break;
    case ValueKind::Text:
      value = make_text(reader.read_text());
      break;
    case ValueKind::UUID:
      value = make_uuid(reader.read_text());
      break;
    case ValueKind::Timestamp: {
      const std::string iso = reader.read_text();
      // Stops before parsing a text that could not be read, so the error stays that of the read
      // and not of the timestamp format.
      if (!reader.ok()) break;
      if (const auto ts = Timestamp::parse_iso(iso)) {
        value = make_timestamp(*ts);
      } else {
        reader.fail("timestamp text \"" + iso + "\" does not parse");
      }
      break;
    }
  }
  // One check covers every payload read above; a value built from a failed read is dropped here.
  if (!reader.ok()) return reader.status();
  return value;
}

Result<Value> Value::deserialize(std::string_view bytes) {
  RecordReader reader(bytes);
  return deserialize(reader);
}

// Four bytes of tag plus the payload, where a text adds an eight-byte length: Text "abc" takes 4 +
// 8 + 3 = 15. Must follow any change in serialize().
std::size_t Value::serialized_size() const {
  switch (kind()) {
    case ValueKind::Null:
      return 4;
    case ValueKind::Int:
    case ValueKind::Float:
      return 8;
    case ValueKind::Double:
      return 12;
    case ValueKind::Bool:
      return 5;
    case ValueKind::Text:
    case ValueKind::UUID:
      return 12 + as_text().size();
    case ValueKind::Timestamp:
      return 12 + as_timestamp().text_size();
  }
  return 0;
}

std::size_t values_serialized_size(std::span<const Value> values) {
  // The eight bytes of the count are there even for an empty list. A Null and an Int together take
  // 8 + 4 + 8 = 20.
  std::size_t size = 8;
  for (const Value& v : values) size += v.serialized_size();
  return size;
}

std::ostream& operator<<(std::ostream& os, const Value& value) { return os << value.debug_string(); }
std::ostream& operator<<(std::ostream& os, const Timestamp& ts) { return os << ts.to_iso(); }

}  // namespace vorn
