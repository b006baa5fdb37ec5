#pragma once
// RowVersion: one pending version of a row, held in a memory store and shared (by std::shared_ptr) with every
// reader that took it: memory-store snapshots, executors, the flusher. Only `deleted_by` ever changes after
// creation: once, from 0 to the deleting transaction's number, by compare-and-swap, and never back.
//
// Thread safety: the const fields may be read from any thread without a lock; `deleted_by` is atomic.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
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

// Makes the versions of one statement in shared blocks: a block of many versions is one allocation, and
// its versions share one reference count (aliasing shared_ptrs), so it is freed in one piece once the last
// of them is dropped. A version of a block keeps the whole block alive; a statement's versions are stored
// and dropped by the same flush pass, so nothing stays behind for long.
//
// Thread safety: one allocator per thread; the versions it made are shared like any other.
class VersionAllocator {
 public:
  // `expected` is how many versions the caller will make; a block holds at most kMaxBlock.
  explicit VersionAllocator(std::size_t expected) : left_(expected) {}

  RowVersionPtr make(std::uint64_t id, std::uint64_t created_by, std::vector<Value> values) {
    if (!block_ || block_->full()) {
      // A lone version (a point INSERT) is better off in one allocation of its own.
      if (left_ <= 1) return std::make_shared<RowVersion>(id, created_by, std::move(values));
      block_ = std::make_shared<Block>(left_ < kMaxBlock ? left_ : kMaxBlock);
    }
    --left_;
    return RowVersionPtr(block_, block_->add(id, created_by, std::move(values)));
  }

  static constexpr std::size_t kMaxBlock = 1024;

 private:
  class Block {
   public:
    explicit Block(std::size_t capacity)
        : capacity_(capacity), items_(std::allocator<RowVersion>().allocate(capacity)) {}
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() {
      for (std::size_t i = used_; i > 0; --i) items_[i - 1].~RowVersion();
      std::allocator<RowVersion>().deallocate(items_, capacity_);
    }
    bool full() const { return used_ == capacity_; }
    RowVersion* add(std::uint64_t id, std::uint64_t created_by, std::vector<Value> values) {
      RowVersion* version = new (items_ + used_) RowVersion(id, created_by, std::move(values));
      ++used_;
      return version;
    }

   private:
    const std::size_t capacity_;
    std::size_t used_ = 0;
    RowVersion* const items_;
  };

  std::size_t left_;
  std::shared_ptr<Block> block_;
};

}  // namespace vorn
