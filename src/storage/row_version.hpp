#pragma once
// RowVersion: one pending version of a row, held in a memory store and shared (by std::shared_ptr) with every
// reader that took it: memory-store snapshots, executors, the flusher. Only `deleted_by` ever changes after
// creation: once, from 0 to the deleting transaction's number, by compare-and-swap, and never back.
//
// Thread safety: the const fields may be read from any thread without a lock; `deleted_by` is atomic.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "types/row.hpp"
#include "types/value.hpp"

namespace vorn {

// What a deletion mark attempt found.
enum class MarkResult {
  kMarked,         // this transaction's mark is on the version now (set by this call or an earlier one)
  kMarkedByOther,  // another transaction marked it first: a write conflict for the caller
  kNotFound,       // no such version
};

struct RowVersion {
  RowVersion(std::uint64_t id_, std::uint64_t created_by_, std::vector<Value> values_,
             std::uint64_t deleted_by_ = 0)
      : id(id_), created_by(created_by_), deleted_by(deleted_by_), values(std::move(values_)) {}

  const std::uint64_t id;
  const std::uint64_t created_by;  // 0: every statement sees the creation
  std::atomic<std::uint64_t> deleted_by;
  const std::vector<Value> values;

  std::uint64_t deleter() const { return deleted_by.load(); }
  // Sets deleted_by from 0 to `txid`; a version marked already keeps its first mark.
  MarkResult mark(std::uint64_t txid) {
    std::uint64_t expected = 0;
    if (deleted_by.compare_exchange_strong(expected, txid)) return MarkResult::kMarked;
    return expected == txid ? MarkResult::kMarked : MarkResult::kMarkedByOther;
  }
  // A copy of the row with the version's numbers at this moment.
  Row to_row() const { return Row{id, created_by, deleter(), values}; }
};

using RowVersionPtr = std::shared_ptr<RowVersion>;
using VersionList = std::vector<RowVersionPtr>;

}  // namespace vorn
