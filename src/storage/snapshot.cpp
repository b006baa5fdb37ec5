/*
 * Judges a version by transaction numbers alone: its creation must be visible and its deletion
 * must not be.
 */
#include "storage/snapshot.hpp"

#include <algorithm>

#include "storage/row_version.hpp"
#include "types/row.hpp"

namespace vorn {

bool Snapshot::was_running(std::uint64_t number) const {
  return std::binary_search(active.begin(), active.end(), number);
}

bool Snapshot::is_visible(std::uint64_t created_by, std::uint64_t deleted_by) const {
  if (created_by > txid) return false;
  // The statement's own number is in active too, so without the first test it would miss its own
  // rows.
  if (created_by != txid && was_running(created_by)) return false;
  if (deleted_by == 0) return true;
  if (deleted_by == txid) return false;
  if (deleted_by > txid) return true;
  // With txid 9 and active {7, 9}, a deletion by 7 leaves the version visible, while one by 5
  // hides it.
  return was_running(deleted_by);
}

bool Snapshot::is_visible(const Row& row) const { return is_visible(row.created_by, row.deleted_by); }

bool Snapshot::is_visible(const RowVersion& version) const {
  return is_visible(version.created_by, version.deleter());
}

}  // namespace vorn
