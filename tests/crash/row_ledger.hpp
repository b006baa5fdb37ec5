#pragma once
// RowLedger: what one client did to its own keys of one table, for checking a restarted server. Per key it
// keeps the state last seen on a server (settled), every state acknowledged since, each with the time its
// answer arrived, and the change that was on its way when the server went (its outcome is unknown). Rows of
// one multi-row INSERT form a group that must come back whole or not at all while no later statement
// touched them.
//
// After a SIGKILL at time T, a key may show the state it had at T - grace or any state acknowledged later
// (or the change on its way); after a clean stop, only its last acknowledged state (or the change on its
// way). Anything else is a lost, doubled or resurrected row.
//
// Thread safety: none; each client thread owns its ledgers, and the checker reads them once the clients
// have stopped.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vorn::crash {

using Clock = std::chrono::steady_clock;
using RowText = std::optional<std::string>;  // a row's cells joined by "|", or none for "no row"

inline std::string describe(const RowText& row) { return row ? "(" + *row + ")" : "no row"; }

class RowLedger {
 public:
  // The state the client believes the key has now: its last acknowledged or settled state.
  const RowText& current(std::int64_t key) const {
    static const RowText kNone;
    auto entry = keys_.find(key);
    if (entry == keys_.end()) return kNone;
    return entry->second.acks.empty() ? entry->second.settled : entry->second.acks.back().row;
  }
  std::vector<std::int64_t> live_keys() const {
    std::vector<std::int64_t> live;
    for (const auto& [key, record] : keys_) {
      if (current(key)) live.push_back(key);
    }
    return live;
  }

  // Before the statement is sent: the keys it changes and their new states. A statement that touches a key
  // of a group breaks the group up.
  void send(const std::map<std::int64_t, RowText>& changes) {
    on_the_way_ = changes;
    for (const auto& [key, row] : changes) {
      if (auto group = group_of_.find(key); group != group_of_.end()) {
        const std::size_t id = group->second;  // the entry itself goes with its members
        for (std::int64_t member : groups_[id]) group_of_.erase(member);
        groups_.erase(id);
      }
    }
    last_group_.reset();
    if (changes.size() > 1) {
      const std::size_t id = next_group_++;
      last_group_ = id;
      for (const auto& [key, row] : changes) {
        groups_[id].push_back(key);
        group_of_[key] = id;
      }
    }
  }
  void acknowledged(Clock::time_point at) {
    for (auto& [key, row] : on_the_way_) keys_[key].acks.push_back({at, std::move(row)});
    on_the_way_.clear();
  }
  // The server answered with a failure: nothing changed.
  void refused() {
    on_the_way_.clear();
    if (!last_group_) return;
    for (std::int64_t member : groups_[*last_group_]) group_of_.erase(member);
    groups_.erase(*last_group_);
  }

  // Compares what a restarted server shows (every row of the client's keys; a key listed twice is a doubled
  // row) with the ledger; gives one line per fault. `cutoff` is the kill time minus the grace period, or
  // none after a clean stop.
  std::vector<std::string> check(const std::map<std::int64_t, std::vector<std::string>>& shown,
                                 std::optional<Clock::time_point> cutoff) const {
    std::vector<std::string> faults;
    std::set<std::int64_t> keys;
    for (const auto& [key, rows] : shown) keys.insert(key);
    for (const auto& [key, record] : keys_) keys.insert(key);
    for (const auto& [key, change] : on_the_way_) keys.insert(key);
    for (std::int64_t key : keys) {
      auto rows = shown.find(key);
      if (rows != shown.end() && rows->second.size() > 1) {
        faults.push_back("key " + std::to_string(key) + " shows " + std::to_string(rows->second.size()) +
                         " rows");
        continue;
      }
      const RowText seen = rows == shown.end() ? RowText() : RowText(rows->second.front());
      std::vector<RowText> allowed = allowed_states(key, cutoff);
      bool fits = false;
      for (const RowText& state : allowed) fits = fits || state == seen;
      if (fits) continue;
      std::string expected;
      for (const RowText& state : allowed) expected += (expected.empty() ? "" : " or ") + describe(state);
      faults.push_back("key " + std::to_string(key) + " shows " + describe(seen) + ", expected " + expected);
    }
    for (const auto& [id, members] : groups_) {
      std::size_t present = 0;
      for (std::int64_t key : members) present += shown.count(key);
      if (present != 0 && present != members.size()) {
        faults.push_back("a multi-row INSERT came back with " + std::to_string(present) + " of its " +
                         std::to_string(members.size()) + " rows (first key " +
                         std::to_string(members.front()) + ")");
      }
    }
    return faults;
  }

  // After a check the server's rows are what the client knows for sure.
  void settle(const std::map<std::int64_t, std::vector<std::string>>& shown) {
    std::map<std::int64_t, Record> settled;
    for (const auto& [key, rows] : shown) settled[key].settled = rows.front();
    keys_ = std::move(settled);
    on_the_way_.clear();
    groups_.clear();
    group_of_.clear();
  }

 private:
  struct Ack {
    Clock::time_point at;
    RowText row;
  };
  struct Record {
    RowText settled;
    std::vector<Ack> acks;  // in the order the answers came
  };

  std::vector<RowText> allowed_states(std::int64_t key, std::optional<Clock::time_point> cutoff) const {
    std::vector<RowText> allowed;
    if (auto entry = keys_.find(key); entry != keys_.end()) {
      const Record& record = entry->second;
      RowText kept = record.settled;
      for (const Ack& ack : record.acks) {
        if (!cutoff || ack.at <= *cutoff) {
          kept = ack.row;
        } else {
          allowed.push_back(ack.row);
        }
      }
      allowed.push_back(kept);
    } else {
      allowed.push_back(RowText());
    }
    if (auto change = on_the_way_.find(key); change != on_the_way_.end()) allowed.push_back(change->second);
    return allowed;
  }

  std::map<std::int64_t, Record> keys_;
  std::map<std::int64_t, RowText> on_the_way_;
  std::map<std::size_t, std::vector<std::int64_t>> groups_;
  std::map<std::int64_t, std::size_t> group_of_;
  std::size_t next_group_ = 0;
  std::optional<std::size_t> last_group_;  // the group of the statement last sent
};

}  // namespace vorn::crash
