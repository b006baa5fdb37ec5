#pragma once
// The SERIAL counter rule, one rule for INSERT and for the replay of the log, so a restart never changes
// what the next automatic key is:
//  - a key that INSERT numbers (given as NULL or Int 0, or not given) takes the counter's value, and the
//    counter goes up by one; once the counter is past the largest INT (2^31 - 1) the insert is refused, never
//    wrapped to a negative number that may be in use;
//  - every other key, as stored (an explicit INSERT value, an UPDATE's new value, a replayed record), raises
//    the counter past itself when it is a number at or above it.
// The replay never numbers a key: a logged key is the key that was answered (an UPDATE may set it to 0).
#include <cstdint>
#include <string_view>

#include "types/status.hpp"
#include "types/value.hpp"

namespace vorn::sql {

// The next automatic key of column `column`, or the refusal at the limit.
Result<Value> take_serial_number(std::uint64_t& counter, std::string_view column);

// Raises the counter past `key` when its display text is an unsigned decimal number (optional "+") at or
// above the counter; anything else changes nothing.
void raise_serial_counter(const Value& key, std::uint64_t& counter);

}  // namespace vorn::sql
