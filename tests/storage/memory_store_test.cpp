/*
 * Checks the per-table lists of row versions held in memory, from insertion through delete marks
 * to removal by a flusher. A version carries the transaction numbers of its creator and deleter,
 * with 0 for a deleter meaning not deleted. settled_prefix returns the leading versions whose
 * numbers are all below a limit, and remove_prefix then takes those same versions off the list.
 * Lists handed out share the version objects, so a mark made later shows in a snapshot taken
 * earlier. The last test covers VersionAllocator, whose versions share the lifetime of one block.
 */
#include "storage/memory_store.hpp"

#include "storage/row_id_generator.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace vorn {
namespace {

// The 99 and 77 are transaction numbers of the row itself. They must not turn up in the store,
// which takes the creator from insert's argument and starts without a deleter.
Row row(std::uint64_t id, std::int32_t value = 0) { return Row{id, 99, 77, {Value::make_int(value)}}; }

std::vector<std::uint64_t> ids_of(const VersionList& versions) {
  std::vector<std::uint64_t> ids;
  for (const auto& v : versions) ids.push_back(v->id);
  return ids;
}

TEST(MemoryStore, InsertKeepsListOrderAndTakesTheGivenCreatorNotTheRowsNumbers) {
  MemoryStore store;
  store.insert("t", row(5, 50), 3);
  store.insert("t", row(2, 20), 4);
  store.insert("u", row(7), 0);
  VersionList t = store.snapshot("t");
  // Arrival order, not id order: 5 came before 2.
  ASSERT_EQ(ids_of(t), (std::vector<std::uint64_t>{5, 2}));
  EXPECT_EQ(t[0]->created_by, 3u);
  EXPECT_EQ(t[0]->deleter(), 0u) << "the row's own deleted_by is not used";
  EXPECT_EQ(t[1]->values, std::vector<Value>{Value::make_int(20)});
  EXPECT_TRUE(store.snapshot("missing").empty());
  EXPECT_EQ(store.pending_tables(), (std::vector<std::string>{"t", "u"}));
}

TEST(MemoryStore, MarkDeletedTellsTheCallerWhoseMarkHolds) {
  MemoryStore store;
  store.insert("t", row(1), 0);
  EXPECT_EQ(store.mark_deleted("t", 1, 3), MarkResult::kMarked);
  EXPECT_EQ(store.mark_deleted("t", 1, 3), MarkResult::kMarked) << "marking again by the same transaction";
  // The first mark holds: transaction 8 is told of the conflict and the deleter stays 3.
  EXPECT_EQ(store.mark_deleted("t", 1, 8), MarkResult::kMarkedByOther);
  EXPECT_EQ(store.snapshot("t")[0]->deleter(), 3u);
  EXPECT_EQ(store.mark_deleted("t", 2, 8), MarkResult::kNotFound);
  EXPECT_EQ(store.mark_deleted("other", 1, 8), MarkResult::kNotFound);
  EXPECT_EQ(store.pending_count("other"), 0u);
}

TEST(MemoryStore, RepeatedIdMarksTheFirstVersionUntilItLeavesTheList) {
  MemoryStore store;
  store.insert("t", row(4, 1), 0);
  store.insert("t", row(4, 2), 0);
  EXPECT_EQ(store.mark_deleted("t", 4, 6), MarkResult::kMarked);
  // Holds the same version objects as the store, so the mark by 7 further down can be read through
  // both[1] without a new snapshot.
  VersionList both = store.snapshot("t");
  EXPECT_EQ(both[0]->deleter(), 6u);
  EXPECT_EQ(both[1]->deleter(), 0u);
  // Once the first version is gone, looking up id 4 must lead to the second, which is still
  // unmarked.
  ASSERT_EQ(store.remove_prefix("t", {both[0]}), 1u);
  EXPECT_EQ(store.mark_deleted("t", 4, 7), MarkResult::kMarked);
  EXPECT_EQ(both[1]->deleter(), 7u);
}

TEST(MemoryStore, StoredRowGetsOneMarkedCopyAndASecondDeleterConflicts) {
  MemoryStore store;
  // The store does not hold row 3 yet, so the first call adds a copy with creator 0 that is
  // already marked. Later calls find that copy by its id and add no other.
  EXPECT_EQ(store.mark_stored_row("t", 3, {Value::make_int(30)}, 5), MarkResult::kMarked);
  EXPECT_EQ(store.mark_stored_row("t", 3, {Value::make_int(30)}, 5), MarkResult::kMarked);
  EXPECT_EQ(store.mark_stored_row("t", 3, {Value::make_int(30)}, 6), MarkResult::kMarkedByOther);
  VersionList copies = store.snapshot("t");
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(copies[0]->created_by, 0u);
  EXPECT_EQ(copies[0]->deleter(), 5u);
}

TEST(MemoryStore, ConcurrentMarkersOfOneVersionHaveExactlyOneWinner) {
  for (int round = 0; round < 50; ++round) {
    MemoryStore store;
    store.insert("t", row(1), 0);
    std::atomic<int> winners{0};
    std::atomic<int> conflicts{0};
    std::vector<std::thread> threads;
    for (std::uint64_t txid = 10; txid < 18; ++txid) {
      threads.emplace_back([&, txid] {
        // Even rounds race through mark_deleted and odd ones through mark_stored_row. The row is
        // already in the list, so the latter must mark that version and not add a copy, which
        // keeps the pending count at 1.
        MarkResult result =
            round % 2 == 0 ? store.mark_deleted("t", 1, txid) : store.mark_stored_row("t", 1, {}, txid);
        (result == MarkResult::kMarked ? winners : conflicts)++;
      });
    }
    for (auto& t : threads) t.join();
    // Eight transactions, 10 to 17, try to mark the version: one wins and seven are told of
    // another's mark.
    ASSERT_EQ(winners.load(), 1);
    ASSERT_EQ(conflicts.load(), 7);
    ASSERT_EQ(store.pending_count("t"), 1u);
  }
}

TEST(MemoryStore, SettledPrefixStopsAtTheFirstVersionARunningTransactionMayStillSee) {
  MemoryStore store;
  store.insert("t", row(1), 0);
  store.insert("t", row(2), 4);  // creator 4 ended
  store.insert("t", row(3), 0);
  store.insert("t", row(4), 5);  // creator 5 still counts as running
  store.insert("t", row(5), 0);
  ASSERT_EQ(store.mark_deleted("t", 3, 6), MarkResult::kMarked);
  // With limit 5, creators 0 and 4 pass, then row 3 stops the walk because its deleter 6 is not
  // below 5. Row 5 is left out although it is settled, since a prefix cannot skip versions. With
  // limit 7 the numbers 4, 5 and 6 all pass.
  EXPECT_EQ(ids_of(store.settled_prefix("t", 5)), (std::vector<std::uint64_t>{1, 2}))
      << "a mark by 6 is not settled below 5";
  EXPECT_EQ(ids_of(store.settled_prefix("t", 7)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(store.settled_prefix("missing", 7).empty());
}

TEST(MemoryStore, RemovePrefixTakesExactlyThePrefixAndNothingThatReplacedIt) {
  MemoryStore store;
  for (std::uint64_t id = 1; id <= 3; ++id) store.insert("t", row(id), 0);
  VersionList prefix = store.settled_prefix("t", 1);
  store.insert("t", row(4), 0);  // arrives while the flusher writes
  EXPECT_EQ(store.remove_prefix("t", prefix), 3u);
  EXPECT_EQ(ids_of(store.snapshot("t")), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(store.mark_deleted("t", 2, 9), MarkResult::kNotFound) << "removed ids leave the index";

  store.erase_table("t");  // DROP TABLE, then a new table of that name
  store.insert("t", row(4), 0);
  // An unknown table gives an empty snapshot, and an empty prefix removes nothing.
  EXPECT_EQ(store.remove_prefix("t", store.snapshot("u")), 0u);
  // This prefix was taken before the drop and its versions are not in the new list, so the new row
  // must stay.
  EXPECT_EQ(store.remove_prefix("t", prefix), 0u);
  EXPECT_EQ(store.pending_count("t"), 1u);
  store.clear();
  EXPECT_FALSE(store.has_pending());
}

TEST(MemoryStore, EveryVersionIsInTheListOrInARemovedPrefixExactlyOnceWhileAllRunTogether) {
  MemoryStore store;
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 3000;
  std::atomic<bool> done{false};
  // Written by the flusher thread alone and read only after it is joined, so it needs no lock.
  std::vector<std::uint64_t> removed;
  std::thread flusher([&] {
    // Goes on after done until the list is empty, so that every inserted version ends up in
    // removed.
    while (!done.load() || store.has_pending()) {
      // Creator 0 and marker 1 are both below 2, so no version holds the prefix back.
      VersionList prefix = store.settled_prefix("t", 2);  // the marker, 1, has ended
      std::size_t n = store.remove_prefix("t", prefix);
      for (std::size_t i = 0; i < n; ++i) removed.push_back(prefix[i]->id);
    }
  });
  std::thread reader([&] {
    // Snapshots taken during inserts and removals must not show a version twice.
    while (!done.load()) {
      std::vector<std::uint64_t> seen = ids_of(store.snapshot("t"));
      std::set<std::uint64_t> unique(seen.begin(), seen.end());
      ASSERT_EQ(unique.size(), seen.size());
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        // Gives each writer its own range: writer 1 uses 3000 to 5999, so a repeated id can only
        // come from the store.
        std::uint64_t id = static_cast<std::uint64_t>(w) * kPerWriter + i;
        store.insert("t", row(id), 0);
        if (i % 3 == 0) {
          // kNotFound when the flusher took the version first.
          EXPECT_NE(store.mark_deleted("t", id, 1), MarkResult::kMarkedByOther);
        }
      }
    });
  }
  for (auto& t : writers) t.join();
  // Set only after the writers are joined; otherwise the flusher could find the list empty for a
  // moment and stop before the last inserts.
  done = true;
  flusher.join();
  reader.join();
  std::set<std::uint64_t> unique(removed.begin(), removed.end());
  EXPECT_EQ(removed.size(), std::size_t{kWriters * kPerWriter});
  EXPECT_EQ(unique.size(), removed.size());
}

// Pending ids are found by binary search while they arrive in increasing order, and through a map once one
// arrives out of order or repeats; marked copies of stored rows sit between them either way.
TEST(MemoryStore, FindsTheFirstVersionOfAnIdInOrderOutOfOrderAndBesideMarkedCopies) {
  constexpr std::uint64_t P = kFirstPendingId;
  MemoryStore store;
  // Returns -1 when no version has the id; the values used in this test are all positive, so the
  // two cannot be confused.
  auto value_of = [&](std::uint64_t id) -> std::int32_t {
    RowVersionPtr version = store.find_version("t", id);
    return version == nullptr ? -1 : version->values.at(0).as_int();
  };
  store.insert("t", row(P + 10, 10), 1);
  // The stored rows' ids lie below P and arrive as 3, then 1, so the list as a whole is not sorted
  // and a search for pending ids has to cope with the copies in between.
  store.mark_stored_row("t", 3, {Value::make_int(3)}, 2);
  store.insert("t", row(P + 20, 20), 1);
  store.mark_stored_row("t", 1, {Value::make_int(1)}, 2);
  store.insert("t", row(P + 30, 30), 1);
  // The misses lie before the first pending id, between two of them, after the last, and among
  // stored ids without a copy.
  for (auto [id, expected] : std::vector<std::pair<std::uint64_t, std::int32_t>>{{P + 10, 10},
                                                                                 {P + 20, 20},
                                                                                 {P + 30, 30},
                                                                                 {3, 3},
                                                                                 {1, 1},
                                                                                 {P + 5, -1},
                                                                                 {P + 15, -1},
                                                                                 {P + 40, -1},
                                                                                 {2, -1}}) {
    EXPECT_EQ(value_of(id), expected) << id - (id >= P ? P : 0);
  }
  store.insert("t", row(P + 25, 25), 1);  // out of order
  store.insert("t", row(P + 20, 21), 1);  // repeated
  EXPECT_EQ(value_of(P + 25), 25);
  EXPECT_EQ(value_of(P + 20), 20);
  EXPECT_EQ(store.mark_deleted("t", P + 30, 4), MarkResult::kMarked);

  // The list is now P+10, 3, P+20, 1, P+30, P+25, P+20. Removing the first three leaves 1, P+30,
  // P+25 and the repeated P+20, the four versions removed further down.
  VersionList all = store.snapshot("t");
  ASSERT_EQ(store.remove_prefix("t", {all[0], all[1], all[2]}), 3u);
  EXPECT_EQ(value_of(P + 20), 21) << "the repeat is the first one now";
  EXPECT_EQ(value_of(P + 10), -1);
  EXPECT_EQ(value_of(3), -1);
  EXPECT_EQ(value_of(1), 1);
  EXPECT_EQ(store.find_version("t", P + 30)->deleter(), 4u);

  ASSERT_EQ(store.remove_prefix("t", store.snapshot("t")), 4u);
  store.insert("t", row(P + 2, 2), 1);  // below every id before: the emptied list starts afresh
  store.insert("t", row(P + 3, 3), 1);
  EXPECT_EQ(value_of(P + 2), 2);
  EXPECT_EQ(value_of(P + 3), 3);
  EXPECT_EQ(value_of(P + 20), -1);
}

TEST(VersionAllocator, VersionsOfOneBlockStayValidUntilTheLastOneIsDropped) {
  // A weak pointer keeps nothing alive. After the inner scope only last, the third version, holds
  // the block, yet the first one can still be locked and read.
  std::weak_ptr<RowVersion> first;
  RowVersionPtr last;
  {
    VersionAllocator versions(3);
    VersionList made;
    for (std::int32_t i = 0; i < 3; ++i)
      made.push_back(versions.make(kFirstPendingId + i, 7, {Value::make_int(i)}));
    first = made[0];
    last = made[2];
  }
  ASSERT_FALSE(first.expired()) << "the block lives while one of its versions does";
  EXPECT_EQ(first.lock()->values.at(0).as_int(), 0);
  EXPECT_EQ(last->values.at(0).as_int(), 2);
  EXPECT_EQ(last->created_by, 7u);
  // Dropping the last holder must end the whole block, so the first version expires with it.
  last.reset();
  EXPECT_TRUE(first.expired());

  VersionAllocator lone(1);
  RowVersionPtr a = lone.make(1, 0, {});
  RowVersionPtr b = lone.make(2, 0, {});  // more than expected: still made
  // A count of 1 means that neither the allocator nor b shares ownership of a.
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b->id, 2u);
}

}  // namespace
}  // namespace vorn
