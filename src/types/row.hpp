#pragma once
// Row: a stored row, with the transaction numbers that created and deleted it and its cells in the table's
// column order. Record encoding: id, created_by, deleted_by as u64, then values as a list of Value.
#include <cstdint>
#include <string_view>
#include <vector>

#include "types/record.hpp"
#include "types/status.hpp"
#include "types/value.hpp"

namespace vorn {

struct Row {
  // The row key (row locks and deletion marks are keyed by it); for rows of the column files their
  // position there.
  std::uint64_t id = 0;
  // The creating transaction; 0 for rows every statement sees (read from column files, replayed).
  std::uint64_t created_by = 0;
  // The deleting transaction; 0 while the row is live.
  std::uint64_t deleted_by = 0;
  std::vector<Value> values;

  void serialize(RecordWriter& writer) const;
  // A failure also fails `reader`.
  static Result<Row> deserialize(RecordReader& reader);
  static Result<Row> deserialize(std::string_view bytes);
  // Encoded size: 24 for the three numbers plus values_serialized_size(values).
  std::size_t serialized_size() const { return 24 + values_serialized_size(values); }

  friend bool operator==(const Row&, const Row&) = default;
};

// Record encoding of a list of values: u64 count, then each value.
void write_values(RecordWriter& writer, std::span<const Value> values);
// A failure also fails `reader`.
Result<std::vector<Value>> read_values(RecordReader& reader);

}  // namespace vorn
