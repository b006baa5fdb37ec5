/*
 * Hands out automatic keys from the caller's counter, which holds the next number to give, and
 * moves it past numeric keys that came from elsewhere; nothing here locks it.
 */
#include "sql/engine/serial_counter.hpp"

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

namespace vorn::sql {

namespace {

constexpr std::uint64_t kLargestSerial = std::numeric_limits<std::int32_t>::max();

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

}  // namespace

Result<Value> take_serial_number(std::uint64_t& counter, std::string_view column) {
  // 2147483647 is still handed out; the counter then stands at 2147483648 and the next call is
  // refused without changing it.
  if (counter > kLargestSerial) {
    return make_error("SERIAL column '" + std::string(column) + "' has no number left: it has reached " +
                      std::to_string(kLargestSerial));
  }
  return Value::make_int(static_cast<std::int32_t>(counter++));
}

void raise_serial_counter(const Value& key, std::uint64_t& counter) {
  if (key.is_null()) return;
  if (key.kind() == ValueKind::Int) {  // its display text, without making it
    // The sign is tested first: cast to unsigned, -1 would be a huge number and pass the
    // comparison.
    if (key.as_int() > 0 && static_cast<std::uint64_t>(key.as_int()) >= counter)
      counter = static_cast<std::uint64_t>(key.as_int()) + 1;
    return;
  }
  auto number = parse_unsigned(key.to_string());
  // Adding one to the largest value would wrap the counter to 0.
  if (number && *number >= counter && *number != std::numeric_limits<std::uint64_t>::max())
    counter = *number + 1;
}

}  // namespace vorn::sql
