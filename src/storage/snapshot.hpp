#pragma once
// A statement's view of the transactions: the numbers that were running when it took the snapshot (its own
// among them) and its own number. It decides which row versions the statement sees.
//
// Thread safety: a Snapshot is owned by one statement and never changes after TxnManager::take_snapshot
// made it; is_visible takes no lock.
#include <cstdint>
#include <vector>

namespace vorn {

struct Row;
struct RowVersion;

struct Snapshot {
  std::vector<std::uint64_t> active;  // sorted, without duplicates
  std::uint64_t txid = 0;

  // The visibility rule for a version made by `created_by` and marked by `deleted_by` (0: live). A creator
  // or deleter with a number above txid is never seen, one that was still running is not seen either.
  bool is_visible(std::uint64_t created_by, std::uint64_t deleted_by) const;
  bool is_visible(const Row& row) const;
  bool is_visible(const RowVersion& version) const;

  bool was_running(std::uint64_t number) const;
};

}  // namespace vorn
