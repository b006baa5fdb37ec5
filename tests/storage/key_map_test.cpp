/*
 * Checks the map from key text to 64-bit id against standard maps holding the same entries. Keys
 * enter as text or, through assign_integer, as an int64, and both ways must lead to one entry: the
 * integer 5 is the key "5". By choosing the order and spacing of keys, the tests drive them
 * through the map's different kinds of storage, then compare sizes, lookups and full contents
 * after growth, erasure and reinsertion. Where a key is stored must never show in lookups,
 * iteration or equality.
 */
#include "storage/key_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace vorn::storage {
namespace {

// Every key with the id it was given; iteration must give back the same texts.
std::map<std::string, std::uint64_t> contents(const KeyMap& map) {
  std::map<std::string, std::uint64_t> out;
  // A key left behind in one kind of storage after moving to another would be visited twice and
  // fail the emplace.
  for (const auto& [key, id] : map) EXPECT_TRUE(out.emplace(key, id).second) << "key visited twice: " << key;
  return out;
}

TEST(KeyMap, EveryKindOfKeyTextIsItsOwnKey) {
  // Texts that read as one number but are different keys, integers at the int64 edges, and texts that only
  // look numeric.
  const std::map<std::string, std::uint64_t> keys = {{"0", 1},
                                                     {"-0", 2},
                                                     {"00", 3},
                                                     {"7", 4},
                                                     {"007", 5},
                                                     {"+7", 6},
                                                     {"-7", 7},
                                                     {"", 8},
                                                     {"NULL", 9},
                                                     {"abc", 10},
                                                     {"1.5", 11},
                                                     {"1e3", 12},
                                                     {"2147483647", 13},
                                                     {"-2147483648", 14},
                                                     {"9223372036854775807", 15},
                                                     {"-9223372036854775807", 16},
                                                     {"-9223372036854775808", 17},
                                                     {"9223372036854775808", 18},
                                                     {"123456789012345678901234567890", 19},
                                                     {"-", 20},
                                                     {"--1", 21},
                                                     {" 1", 22},
                                                     {"1 ", 23}};
  KeyMap map;
  for (const auto& [key, id] : keys) EXPECT_TRUE(map.emplace(key, id).second) << key;
  EXPECT_EQ(map.size(), keys.size());
  // A separate pass after the last insertion, so that a key lost or overwritten by a later one is
  // caught.
  for (const auto& [key, id] : keys) {
    ASSERT_EQ(map.count(key), 1u) << key;
    EXPECT_EQ(map.at(key), id) << key;
    EXPECT_EQ(map.find(key)->second, id) << key;
  }
  EXPECT_EQ(contents(map), keys);
  // Near misses of stored keys: "1" is absent although " 1", "1 " and "--1" are present, and
  // "null" differs from "NULL" only in case.
  for (const char* missing : {"1", "-1", "0000", "null", "8"}) {
    EXPECT_EQ(map.count(missing), 0u) << missing;
    EXPECT_TRUE(map.find(missing) == map.end()) << missing;
  }
  EXPECT_THROW((void)map.at("1"), std::out_of_range);
  // emplace on a present key reports false and leaves the id at 5, whereas operator[] and
  // assign_integer overwrite.
  EXPECT_FALSE(map.emplace("007", 99).second);
  EXPECT_EQ(map.at("007"), 5u);
}

TEST(KeyMap, FoundIdsCanBeReassignedAndErased) {
  KeyMap map;
  map["12"] = 3;
  map["x"] = 4;
  // Writing through the iterator must reach the stored id for an integer key ("12") and for a text
  // key ("x").
  map.find("12")->second = 30;
  map.find("x")->second = 40;
  EXPECT_EQ(map.at("12"), 30u);
  EXPECT_EQ(map.at("x"), 40u);
  // Reading an absent key through operator[] inserts it with id 0, so "new" is the one entry left
  // after the erasures.
  EXPECT_EQ(map["new"], 0u);
  map.erase(map.find("12"));
  map.erase(map.find("x"));
  EXPECT_EQ(contents(map), (std::map<std::string, std::uint64_t>{{"new", 0}}));
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(map.begin() == map.end());
}

// Random operations on keys drawn from a small range (so erasures hit long probe runs and keys come back),
// checked against a map of strings after every step.
TEST(KeyMap, RandomInsertEraseAndGrowthMatchAMapOfStrings) {
  // The fixed seed repeats the same operations on each run, so a failing step can be reproduced.
  std::mt19937_64 random(7);
  KeyMap map;
  std::unordered_map<std::string, std::uint64_t> expected;
  auto random_key = [&] {
    // Gives -1000 to 1999. With three spellings for a number there are at most 9000 different keys
    // for 60000 steps, so keys are often erased and inserted again.
    const std::int64_t number = static_cast<std::int64_t>(random() % 3000) - 1000;
    switch (random() % 8) {
      case 0:
        // A negative number becomes text such as "0-5", which is a text key too.
        return "0" + std::to_string(number);  // leading zero: a text key
      case 1:
        return "k" + std::to_string(number);
      default:
        return std::to_string(number);
    }
  };
  for (int step = 0; step < 60000; ++step) {
    const std::string key = random_key();
    const std::uint64_t id = random();
    // Half the steps assign, a quarter insert only if absent and a quarter erase.
    switch (random() % 4) {
      case 0:
      case 1:
        map[key] = id;
        expected[key] = id;
        break;
      case 2:
        EXPECT_EQ(map.emplace(key, id).second, expected.emplace(key, id).second);
        break;
      case 3:
        // The key may well be absent, and erase needs an iterator to a real entry.
        if (auto entry = map.find(key); entry != map.end()) map.erase(entry);
        expected.erase(key);
        break;
    }
    // Each step checks the size and the key it touched; the comparison of all contents waits for
    // the end.
    ASSERT_EQ(map.size(), expected.size());
    auto found = expected.find(key);
    ASSERT_EQ(map.count(key), found == expected.end() ? 0u : 1u) << key;
    if (found != expected.end()) {
      ASSERT_EQ(map.at(key), found->second);
    }
  }
  EXPECT_EQ(contents(map), (std::map<std::string, std::uint64_t>(expected.begin(), expected.end())));
}

TEST(KeyMap, ReserveAndIntegerAssignmentKeepEveryKey) {
  KeyMap map;
  map.reserve(100000);
  for (std::int64_t key = -50000; key < 50000; ++key)
    map.assign_integer(key, static_cast<std::uint64_t>(key) * 3);
  // Overwrites the id 15 of a key already present, so the size below stays at 100000.
  map.assign_integer(5, 1);
  EXPECT_EQ(map.size(), 100000u);
  EXPECT_EQ(map.at("5"), 1u);
  // Ids of negative keys wrap modulo 2^64 in unsigned arithmetic, so -50000 times 3 equals the
  // cast of -150000.
  EXPECT_EQ(map.at("-50000"), static_cast<std::uint64_t>(-150000));
  EXPECT_EQ(map.count("50000"), 0u);
}

// A table of this size lives in memory of its own (whole huge pages); growing, finding and erasing work
// the same there.
TEST(KeyMap, LargeTableKeepsEveryKeyThroughGrowthAndErasure) {
  KeyMap map;
  constexpr std::int64_t kKeys = 600000;
  for (std::int64_t key = 1; key <= kKeys; ++key) {
    // Prefetches a key that is not in the map yet, and in the last eight rounds one that never
    // will be. It must not add an entry, which the size check below confirms.
    map.prefetch_integer(key + 8);
    map.assign_integer(key, static_cast<std::uint64_t>(key) + 7);
  }
  ASSERT_EQ(map.size(), static_cast<std::size_t>(kKeys));
  for (std::int64_t key = 2; key <= kKeys; key += 2) map.erase(map.find(std::to_string(key)));
  EXPECT_EQ(map.size(), static_cast<std::size_t>(kKeys / 2));
  for (std::int64_t key = 1; key <= kKeys; ++key) {
    auto found = map.find(std::to_string(key));
    if (key % 2 == 0) {
      ASSERT_TRUE(found == map.end()) << key;
    } else {
      ASSERT_TRUE(found != map.end()) << key;
      ASSERT_EQ(found->second, static_cast<std::uint64_t>(key) + 7);
    }
  }
  // The copy must own its entries: clearing the original leaves it whole. 599999 is odd, so it
  // survived the erasures.
  KeyMap copy = map;
  EXPECT_TRUE(copy == map);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  EXPECT_EQ(copy.count("599999"), 1u);
}

// How integer keys arrive decides where they live: consecutive numbers in the window, sparse ones in the
// hash table, and keys the window comes to cover move into it. Every order must keep every key.
struct KeyOrder {
  const char* name;
  std::vector<std::int64_t> keys;
};

// Both ends are included and the sign of step sets the direction. A step of 0 would never reach
// the end, and a last key within one step of the int64 limit would overflow.
std::vector<std::int64_t> numbers(std::int64_t from, std::int64_t to, std::int64_t step = 1) {
  std::vector<std::int64_t> out;
  for (std::int64_t key = from; step > 0 ? key <= to : key >= to; key += step) out.push_back(key);
  return out;
}

std::vector<std::int64_t> joined(std::initializer_list<std::vector<std::int64_t>> parts) {
  std::vector<std::int64_t> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// No list may hold a key twice, because the test erases keys by position and expects each to be
// there. Taken together the lists cover dense, sparse and far-apart keys, and gaps filled in
// later.
std::vector<KeyOrder> key_orders() {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() + 1;
  std::mt19937_64 random(11);
  std::vector<std::int64_t> scattered(20000);
  // Shifting right by one gives 0 to 2^63 - 1, and subtracting 2^62 centres the range on zero
  // without overflow.
  for (auto& key : scattered) key = static_cast<std::int64_t>(random() >> 1) - (std::int64_t{1} << 62);
  std::vector<std::int64_t> shuffled = numbers(1, 20000);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  return {
      {"ascending", numbers(1, 20000)},
      {"descending", numbers(20000, 1, -1)},
      {"shuffled", shuffled},
      {"ascending with outliers", joined({{kMax, -5, 1'000'000'000'000'000}, numbers(1, 20000), {kMin}})},
      {"at the top of int64", numbers(kMax, kMax - 5000, -1)},
      {"at the bottom of int64", numbers(kMin, kMin + 5000)},
      {"too sparse for a window", numbers(0, 140000, 7)},
      {"scattered", scattered},
      {"two clusters", joined({numbers(1, 5000), numbers(1'000'000'000'000, 1'000'000'005'000)})},
      {"hashed first, then covered", joined({{0}, numbers(2000, 3000), numbers(1, 1999)})},
  };
}

TEST(KeyMap, IntegerKeysInAnyOrderKeepTheirIdsThroughErasureAndReinsertion) {
  for (const KeyOrder& order : key_orders()) {
    SCOPED_TRACE(order.name);
    KeyMap map;
    std::map<std::string, std::uint64_t> expected;
    // Wraps for negative keys, but multiplying by 3 modulo 2^64 keeps different keys at different
    // ids, so a mixed-up entry is noticed.
    auto id_of = [](std::int64_t key) { return static_cast<std::uint64_t>(key) * 3 + 1; };
    for (std::int64_t key : order.keys) {
      map.prefetch_integer(key);
      map.assign_integer(key, id_of(key));
      expected[std::to_string(key)] = id_of(key);
    }
    map["text"] = 5;
    expected["text"] = 5;
    ASSERT_EQ(contents(map), expected);
    for (std::size_t i = 0; i < order.keys.size(); i += 3) {
      const std::string text = std::to_string(order.keys[i]);
      map.erase(map.find(text));
      expected.erase(text);
    }
    ASSERT_EQ(contents(map), expected);
    // Positions 0, 6, 12 and so on were all erased above, so each first emplace must insert and
    // each second must be refused. Positions 3, 9, 15 and so on stay erased.
    for (std::size_t i = 0; i < order.keys.size(); i += 6) {
      const std::string text = std::to_string(order.keys[i]);
      EXPECT_TRUE(map.emplace(text, 9).second) << text;
      EXPECT_FALSE(map.emplace(text, 10).second) << text;
      expected[text] = 9;
    }
    ASSERT_EQ(map.size(), expected.size());
    for (const auto& [text, id] : expected) ASSERT_EQ(map.at(text), id) << text;
    EXPECT_EQ(contents(map), expected);
    // Filled in reverse text order and without erasures, so the two maps may store their keys
    // differently and must still be equal both ways round.
    KeyMap rebuilt;
    for (auto entry = expected.rbegin(); entry != expected.rend(); ++entry)
      rebuilt[entry->first] = entry->second;
    EXPECT_TRUE(rebuilt == map);
    EXPECT_TRUE(map == rebuilt);
  }
}

// SERIAL keys take the window: about 8 bytes a key where the hash table took 16-32.
TEST(KeyMap, ConsecutiveKeysCostAboutEightBytesEach) {
  KeyMap map;
  constexpr std::int64_t kKeys = 1'000'000;
  for (std::int64_t key = 1; key <= kKeys; ++key) map.assign_integer(key, static_cast<std::uint64_t>(key));
  // A million ids of 8 bytes take 8,000,000 bytes; the limit of 9,437,184 leaves about 1.4 MB for
  // everything else.
  EXPECT_LE(map.integer_memory_bytes(), 9u << 20);
  KeyMap scattered;
  std::mt19937_64 random(3);
  for (std::int64_t i = 0; i < kKeys; ++i)
    scattered.assign_integer(static_cast<std::int64_t>(random() >> 2), 1);
  EXPECT_GE(scattered.integer_memory_bytes(), 16u * kKeys);
}

TEST(KeyMap, EqualityIgnoresInsertionOrder) {
  KeyMap a;
  KeyMap b;
  for (int i = 0; i < 100; ++i) a[std::to_string(i)] = i;
  a["t"] = 1;
  b["t"] = 1;
  for (int i = 99; i >= 0; --i) b[std::to_string(i)] = i;
  EXPECT_TRUE(a == b);
  // An integer key's id differs first; after that is put right, only the text key's id differs, so
  // each kind must be compared.
  b["5"] = 6;
  EXPECT_FALSE(a == b);
  b["5"] = 5;
  b["t"] = 2;
  EXPECT_FALSE(a == b);
}

}  // namespace
}  // namespace vorn::storage
