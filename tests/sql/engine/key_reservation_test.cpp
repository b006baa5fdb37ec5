// A key taken for a row that is still being logged: taken for everyone else, named by no row, and gone again
// when the statement gives up on it.
#include "sql/engine/key_reservation.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace vorn::sql {
namespace {

std::optional<KeyReservation> take(LockedIndex& index, const std::string& key) {
  LockedIndex::Exclusive held = index.write();
  return KeyReservation::try_take(held, index, key);
}

TEST(KeyReservationTest, TakesAFreeKeyOnceAndNamesNoRowUntilPublished) {
  LockedIndex index;
  index.write()->map.emplace("7", 70);
  EXPECT_FALSE(take(index, "7")) << "a key that names a row is not free";

  std::optional<KeyReservation> taken = take(index, "8");
  ASSERT_TRUE(taken);
  EXPECT_EQ(index.read()->map.at("8"), storage::kKeyBeingWritten);
  EXPECT_FALSE(take(index, "8")) << "a key being written is not free";

  // Many other keys arrive meanwhile and move the table's entries.
  for (int k = 100; k < 5000; ++k) {
    std::optional<KeyReservation> other = take(index, std::to_string(k));
    ASSERT_TRUE(other);
    other->publish(k);
  }
  taken->publish(80);
  EXPECT_EQ(index.read()->map.at("8"), 80u);
  EXPECT_EQ(index.read()->map.at("7"), 70u);
}

TEST(KeyReservationTest, AnUnpublishedKeyIsFreeAgain) {
  LockedIndex index;
  {
    std::optional<KeyReservation> taken = take(index, "text key");
    ASSERT_TRUE(taken);
    std::optional<KeyReservation> moved = std::move(taken);  // the moved-from one drops nothing
    EXPECT_EQ(index.read()->map.count("text key"), 1u);
  }
  EXPECT_EQ(index.read()->map.count("text key"), 0u);
  std::optional<KeyReservation> again = take(index, "text key");
  ASSERT_TRUE(again);
  again->publish(5);
  EXPECT_EQ(index.read()->map.at("text key"), 5u);
}

}  // namespace
}  // namespace vorn::sql
