/*
 * Checks which row versions a Snapshot shows and how TxnManager numbers transactions, lists the
 * running ones, holds row locks and reports the oldest number still relevant. A transaction runs
 * from begin() to end_txn(), which takes it off the running list and frees its locks. Snapshots
 * keep the list as it was when taken, so later endings do not change what they show. The last
 * tests run these calls from several threads and count violations in atomics, which are checked
 * after all threads have joined.
 */
#include "storage/txn_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// One row version seen through one snapshot. A created_by of 0 means a stored row with no creator
// to check, and a deleted_by of 0 means it is not deleted.
struct VisibilityCase {
  const char* what;
  Snapshot snapshot;
  std::uint64_t created_by;
  std::uint64_t deleted_by;
  bool visible;
};

TEST(SnapshotIsVisible, FollowsTheSixStepsInOrder) {
  // The braces give the running numbers, then the snapshot's own txid. In both, transaction 2
  // looks on while 1 still runs; in seven, a lower number such as 3 is unlisted and so has ended.
  const Snapshot both{{1, 2}, 2};
  const Snapshot seven{{7}, 7};
  const Snapshot empty{{}, 5};
  // The creator is judged first and can hide the version alone (4 and 9 against txid 2). Only then
  // does the deleter count, and a deletion by one still running is ignored: 2 keeps seeing its own
  // row although 1 deleted it.
  const VisibilityCase cases[] = {
      {"creator above txid", both, 3, 0, false},
      {"creator still running", both, 1, 0, false},
      {"own creation", both, 2, 0, true},
      {"live stored row", both, 0, 0, true},
      {"deleted by own transaction", both, 0, 2, false},
      {"deleter above txid", both, 0, 5, true},
      {"deleter still running", both, 0, 1, true},
      {"deleter ended before the snapshot", seven, 0, 3, false},
      {"creator ended before the snapshot", seven, 6, 0, true},
      {"empty running set, deleter below txid", empty, 0, 4, false},
      {"creator above txid even when deleted later", both, 4, 9, false},
      {"own creation deleted by an older running transaction", both, 2, 1, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.snapshot.is_visible(c.created_by, c.deleted_by), c.visible) << c.what;
  }
}

TEST(TxnManager, SnapshotHoldsRunningNumbersAndEndedOnesLeave) {
  TxnManager txns;
  std::uint64_t a = txns.begin();
  std::uint64_t b = txns.begin();
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(b, 2u);
  Snapshot s = txns.take_snapshot(b);
  EXPECT_EQ(s.active, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(s.txid, 2u);
  txns.end_txn(a);
  EXPECT_EQ(txns.take_snapshot(b).active, (std::vector<std::uint64_t>{2}));
  txns.end_txn(b);
  // 3 has not been handed out by begin(); here it only serves as the upper bound of the list.
  EXPECT_TRUE(txns.take_snapshot(3).active.empty());
}

TEST(TxnManager, RowLocksAreReentrantExclusiveAndReleasedByTheirOwnerOnly) {
  TxnManager txns;
  EXPECT_TRUE(txns.lock_row("t", 9, 4));
  EXPECT_TRUE(txns.lock_row("t", 9, 4));
  // A lock held by another transaction gives false at once instead of waiting, so this
  // single-threaded test cannot hang.
  EXPECT_FALSE(txns.lock_row("t", 9, 5));
  EXPECT_TRUE(txns.lock_row("u", 9, 5)) << "row 9 of another table is another row";
  EXPECT_TRUE(txns.lock_row("t", 10, 5));
  txns.end_txn(4);
  EXPECT_TRUE(txns.lock_row("t", 9, 5));
  EXPECT_FALSE(txns.lock_row("t", 10, 4)) << "ending 4 must leave the locks of 5 in place";
  EXPECT_FALSE(txns.lock_row("u", 9, 4));
  txns.end_txn(5);
  EXPECT_TRUE(txns.lock_row("t", 10, 6));
  EXPECT_TRUE(txns.lock_row("u", 9, 6));
}

TEST(TxnManager, OldestActiveIsTheNextNumberWhenIdle) {
  TxnManager txns;
  EXPECT_EQ(txns.oldest_active(), 1u);
  txns.end_txn(txns.begin());
  EXPECT_EQ(txns.oldest_active(), 2u);
}

TEST(TxnManager, OldestActiveStaysAtANumberThatARunningSnapshotStillCountsAsRunning) {
  TxnManager txns;
  std::uint64_t writer = txns.begin();  // 1
  std::uint64_t reader = txns.begin();  // 2, its snapshot lists 1 as running
  Snapshot view = txns.take_snapshot(reader);
  EXPECT_EQ(txns.oldest_active(), writer);
  txns.end_txn(writer);
  // 1 has ended, but the reader must still not see what 1 created: storing 1's versions now would show them.
  EXPECT_FALSE(view.is_visible(writer, 0));
  EXPECT_EQ(txns.oldest_active(), writer);
  txns.end_txn(reader);
  // With the reader gone too, nothing holds the value back, so it jumps from 1 to 3, the next
  // number to be handed out.
  EXPECT_EQ(txns.oldest_active(), 3u);
}

TEST(TxnManager, RunningSetGrowsPastItsFirstCapacityAndKeepsItsOrder) {
  TxnManager txns;
  std::vector<std::uint64_t> running;
  for (int i = 0; i < 700; ++i) running.push_back(txns.begin());
  // Index i holds number i + 1, so this ends 1, 3, ... 699 and leaves 2, 4, ... 700 running, with
  // gaps all through the list.
  for (std::size_t i = 0; i < running.size(); i += 2) txns.end_txn(running[i]);
  std::vector<std::uint64_t> expected;
  for (std::size_t i = 1; i < running.size(); i += 2) expected.push_back(running[i]);
  EXPECT_EQ(txns.take_snapshot(running.back()).active, expected);
  // No snapshot was taken before 1 ended, so it is begin() that fixes how far back a transaction
  // holds this value: 2 keeps it at 1.
  EXPECT_EQ(txns.oldest_active(), running[0]) << "the oldest running one began while 1 still ran";
  for (std::size_t i = 1; i < running.size(); i += 2) txns.end_txn(running[i]);
  EXPECT_TRUE(txns.take_snapshot(701).active.empty());
  EXPECT_EQ(txns.oldest_active(), 701u);
}

// Each snapshot taken while other threads begin and end transactions lists exactly the numbers below its
// own that had not ended: one that ended before it was taken is absent, one that ends only after it is there.
TEST(TxnManager, ConcurrentSnapshotsListExactlyTheNumbersStillRunning) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 4000;
  TxnManager txns;
  // A number is `ending` from just before its end_txn() and `ended` once that returned.
  std::vector<std::atomic<bool>> ending(kThreads * kRounds + 2);
  std::vector<std::atomic<bool>> ended(kThreads * kRounds + 2);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        const std::uint64_t txid = txns.begin();
        std::vector<bool> ended_before(txid);
        // Read before the snapshot is taken: a flag read afterwards could belong to a transaction
        // that was rightly listed. Every 97th number is sampled (1, 98, 195, ...) to keep the
        // rounds short.
        for (std::uint64_t n = 1; n < txid; n += 97) ended_before[n] = ended[n].load();
        const Snapshot snapshot = txns.take_snapshot(txid);
        // Each thread has at most one transaction open, so more than kThreads entries means an
        // ended one is still listed. The snapshot must also list its own number.
        if (!std::is_sorted(snapshot.active.begin(), snapshot.active.end()) || !snapshot.was_running(txid) ||
            snapshot.active.size() > kThreads) {
          ++failures;
        }
        for (std::uint64_t n = 1; n < txid; n += 97) {
          const bool listed = snapshot.was_running(n);
          if (ended_before[n] && listed) ++failures;
          // An unlisted number below txid must have begun to end by now. If ending is still false,
          // it was running when the snapshot was taken and was missed.
          if (!listed && !ending[n].load()) ++failures;
        }
        // The order matters: ending must be set before end_txn() and ended after it, or the checks
        // in other threads would report failures that did not happen.
        ending[txid] = true;
        txns.end_txn(txid);
        ended[txid] = true;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(txns.oldest_active(), static_cast<std::uint64_t>(kThreads * kRounds + 1));
}

TEST(TxnManager, ConcurrentLockersOfOneRowHaveExactlyOneWinner) {
  TxnManager txns;
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      std::uint64_t txid = txns.begin();
      // The transactions are not ended, so the winner keeps the lock until all eight have tried.
      // Ending them here would let a later thread win as well.
      if (txns.lock_row("t", 42, txid)) ++winners;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners.load(), 1);
}

}  // namespace
}  // namespace vorn
