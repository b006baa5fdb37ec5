// The kill loop: the real server under a load of concurrent INSERT, UPDATE and DELETE clients, each of which
// records every answered statement, is killed with SIGKILL at random moments and restarted in the same
// folder. After each restart every row acknowledged more than kGrace before the kill must be there exactly
// once with its latest acknowledged values, no deleted row may be back, keys stay unique and SERIAL numbers
// never come again; SERIAL keys that UPDATE changed (to 0 among others) keep their new values. Beside the
// load, one client creates and drops databases: an answered CREATE DATABASE is listed after the restart, an
// answered DROP DATABASE is gone for good, folder included. After a SIGTERM instead, nothing acknowledged
// may be missing.
//
// Beside the load, a client of another database ("busy") runs long UPDATEs over the whole of a large table,
// one after the other: statements that hold a table for long must not keep the load's log from its sync.
//
// The number of kills is VORNDB_TEST_CRASH_KILLS (default 50, 10 in the ThreadSanitizer build;
// tests/README.md).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "crash/row_ledger.hpp"
#include "e2e/support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "vorndb/client.hpp"

namespace vorn::crash {
namespace {

using e2e::ServerProcess;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

constexpr std::string_view kAdminPassword = "crash-loop-admin";

// Acknowledged changes younger than this at the kill may be missing (the flusher syncs the log every 200 ms).
constexpr auto kGrace = 600ms;
constexpr int kClients = 4;
constexpr std::int64_t kKeysPerClient = 1'000'000;
constexpr std::size_t kFewestLiveRows = 20;
constexpr std::size_t kMostLiveRows = 150;

int kills_to_run() {
  const char* text = std::getenv("VORNDB_TEST_CRASH_KILLS");
  const int kills = text ? std::atoi(text) : 0;
  if (kills > 0) return kills;
#if defined(__SANITIZE_THREAD__)
  return 10;  // each restart and load runs several times slower in the ThreadSanitizer build
#else
  return 50;
#endif
}

client::ClientResult<client::Client> log_in(ServerProcess& server) {
  return client::Client::for_test_connect("127.0.0.1", server.port(), "admin", kAdminPassword,
                                          server.cert_file(), 10s);
}

// One load client: its own connection, its own keys of every table, never reused once deleted.
//   kv (k INT PRIMARY KEY, v INT, w INT): rows by key, some inserted several to a statement.
//   acc (id SERIAL PRIMARY KEY, tag INT, val INT): rows by tag, found by a scan.
//   ren (id SERIAL PRIMARY KEY, tag INT): rows by tag whose SERIAL key UPDATE moves between 2 * tag and
//     2 * tag + 1; the first row of the first client moves between 2 and 0 instead.
struct LoadClient {
  explicit LoadClient(int index)
      : first_key(index * kKeysPerClient + 1), next_key(first_key), rng(std::random_device{}()) {}

  bool owns(std::int64_t key) const { return key >= first_key && key < first_key + kKeysPerClient; }

  const std::int64_t first_key;
  std::int64_t next_key;
  std::mt19937_64 rng;
  RowLedger kv;
  RowLedger acc;
  RowLedger ren;
  std::vector<std::string> surprises;  // answers that were neither the success text nor a lost connection
  std::uint64_t answered = 0;
};

struct Statement {
  std::string sql;
  std::string success;
  RowLedger* ledger;
  std::map<std::int64_t, RowText> changes;
};

std::string text(std::int64_t n) { return std::to_string(n); }

// The other SERIAL key of a ren row: keys stay unique among all clients' rows.
std::int64_t moved_key(std::int64_t tag, std::int64_t id) {
  const std::int64_t other = tag == 1 ? 0 : 2 * tag + 1;
  return id == 2 * tag ? other : 2 * tag;
}

Statement next_ren_statement(LoadClient& c) {
  const std::vector<std::int64_t> live = c.ren.live_keys();
  const int dice = static_cast<int>(c.rng() % 100);
  if (live.size() < kFewestLiveRows || (live.size() < kMostLiveRows && dice < 30)) {
    const std::int64_t tag = c.next_key++;
    return {"INSERT INTO ren VALUES (" + text(2 * tag) + ", " + text(tag) + ")",
            "Inserted 1 rows",
            &c.ren,
            {{tag, text(2 * tag)}}};
  }
  const std::int64_t tag = live[c.rng() % live.size()];
  if (dice < 85) {
    const std::int64_t id = moved_key(tag, std::stoll(*c.ren.current(tag)));
    return {"UPDATE ren SET id = " + text(id) + " WHERE tag = " + text(tag),
            "Query OK. 1 rows updated.",
            &c.ren,
            {{tag, text(id)}}};
  }
  return {
      "DELETE FROM ren WHERE tag = " + text(tag), "Query OK. 1 rows deleted.", &c.ren, {{tag, RowText()}}};
}

Statement next_statement(LoadClient& c) {
  if (c.rng() % 3 == 0) return next_ren_statement(c);
  const bool on_kv = c.rng() % 2 == 0;
  RowLedger& ledger = on_kv ? c.kv : c.acc;
  const std::vector<std::int64_t> live = ledger.live_keys();
  const int dice = static_cast<int>(c.rng() % 100);
  const bool insert = live.size() < kFewestLiveRows || (live.size() < kMostLiveRows && dice < 35);
  const std::int64_t value = static_cast<std::int64_t>(c.rng() % 1'000'000);
  if (insert && on_kv) {
    const int rows = c.rng() % 4 == 0 ? 5 : 1;
    Statement s{"INSERT INTO kv VALUES ", "Inserted " + std::to_string(rows) + " rows", &ledger, {}};
    for (int i = 0; i < rows; ++i) {
      const std::int64_t key = c.next_key++;
      s.sql += (i ? ", (" : "(") + text(key) + ", " + text(value + i) + ", " + text(i) + ")";
      s.changes[key] = text(value + i) + "|" + text(i);
    }
    return s;
  }
  if (insert) {
    const std::int64_t tag = c.next_key++;
    return {"INSERT INTO acc (tag, val) VALUES (" + text(tag) + ", " + text(value) + ")",
            "Inserted 1 rows",
            &ledger,
            {{tag, text(value)}}};
  }
  const std::int64_t key = live[c.rng() % live.size()];
  const char* column = on_kv ? "k" : "tag";
  const char* table = on_kv ? "kv" : "acc";
  if (dice < 70) {
    RowText row = text(value);
    if (on_kv) row = text(value) + ledger.current(key)->substr(ledger.current(key)->find('|'));
    return {std::string("UPDATE ") + table + (on_kv ? " SET v = " : " SET val = ") + text(value) + " WHERE " +
                column + " = " + text(key),
            "Query OK. 1 rows updated.",
            &ledger,
            {{key, row}}};
  }
  return {std::string("DELETE FROM ") + table + " WHERE " + column + " = " + text(key),
          "Query OK. 1 rows deleted.",
          &ledger,
          {{key, RowText()}}};
}

constexpr int kBusyRows = 8'000;

// Runs UPDATEs over every row of busy.big until the connection goes; counts the answered ones.
void run_busy_client(ServerProcess& server, std::atomic<int>& ready, std::vector<std::string>& surprises,
                     std::uint64_t& answered) {
  auto connection = log_in(server);
  if (!connection) {
    surprises.push_back("busy client login: " + connection.error().fmt());
    ++ready;
    return;
  }
  auto used = connection->query("USE busy");
  ++ready;
  if (!used) return;  // a load that outlasts the client's time-out (a long log to replay) is no fault
  if (*used != "Database changed to 'busy'.") {
    surprises.push_back("USE busy: " + *used);
    return;
  }
  for (std::int64_t round = 0;; ++round) {
    auto answer = connection->query("UPDATE big SET v = " + text(round) + " WHERE k >= 0");
    if (!answer) return;
    if (*answer != "Query OK. " + std::to_string(kBusyRows) + " rows updated.") {
      surprises.push_back("busy UPDATE answered " + answer->substr(0, 120));
      return;
    }
    ++answered;
  }
}

// Runs statements until the connection goes (the server was stopped).
void run_client(LoadClient& c, ServerProcess& server, std::atomic<int>& ready) {
  auto connection = log_in(server);
  if (!connection) {
    c.surprises.push_back("login: " + connection.error().fmt());
    ++ready;
    return;
  }
  auto used = connection->query("USE crash");
  if (!used || *used != "Database changed to 'crash'.") {
    c.surprises.push_back("USE crash: " + (used ? *used : used.error().fmt()));
    ++ready;
    return;
  }
  ++ready;
  for (;;) {
    Statement s = next_statement(c);
    s.ledger->send(s.changes);
    auto answer = connection->query(s.sql);
    if (!answer) return;  // the change stays on its way: its outcome is unknown
    if (*answer == s.success) {
      s.ledger->acknowledged(Clock::now());
      ++c.answered;
    } else {
      s.ledger->refused();
      c.surprises.push_back(s.sql.substr(0, 80) + " answered " + *answer);
    }
  }
}

// Creates databases d1, d2, ... beside the load, each with a table and a row, and drops two in three of
// them again. Per name: what the last answered statement made of it, or unknown while a statement on it
// had no answer when the server went.
struct DatabaseClient {
  enum class State { kListed, kDropped, kUnknown, kAbsent };
  std::map<std::string, State> names;
  int next = 1;
  std::vector<std::string> surprises;
};

void run_database_client(DatabaseClient& c, ServerProcess& server, std::atomic<int>& ready) {
  using State = DatabaseClient::State;
  auto connection = log_in(server);
  ++ready;
  if (!connection) return c.surprises.push_back("login: " + connection.error().fmt());
  // False when the server went; a wrong answer is a surprise.
  auto ask = [&](const std::string& statement, const std::string& success) {
    auto answer = connection->query(statement);
    if (answer && *answer != success) c.surprises.push_back(statement + " answered " + *answer);
    return answer && *answer == success;
  };
  for (;;) {
    const int number = c.next++;
    const std::string name = "d" + std::to_string(number);
    c.names[name] = State::kUnknown;
    if (!ask("CREATE DATABASE " + name, "Query OK. Database '" + name + "' created.")) return;
    c.names[name] = State::kListed;
    if (!ask("USE " + name, "Database changed to '" + name + "'.") ||
        !ask("CREATE TABLE t (a INT)", "Query OK. Table 't' created.") ||
        !ask("INSERT INTO t VALUES (1)", "Inserted 1 rows"))
      return;
    if (number % 3 == 0) continue;  // kept
    c.names[name] = State::kUnknown;
    if (!ask("DROP DATABASE " + name, "Query OK. Database '" + name + "' dropped.")) return;
    c.names[name] = State::kDropped;
  }
}

using ShownRows = std::map<std::int64_t, std::vector<std::string>>;

// The cells of a table answer, or an error text.
std::optional<std::vector<std::vector<std::string>>> table_cells(const std::string& answer) {
  auto json = nlohmann::json::parse(answer, nullptr, false);
  if (json.is_discarded() || !json.contains("data")) return std::nullopt;
  return json["data"].get<std::vector<std::vector<std::string>>>();
}

// Checks a restarted server against every client's ledgers and settles them; gives one line per fault.
class Checker {
 public:
  std::vector<std::string> check(ServerProcess& server, std::vector<std::unique_ptr<LoadClient>>& clients,
                                 DatabaseClient& databases, std::optional<Clock::time_point> cutoff) {
    std::vector<std::string> faults;
    auto connection = log_in(server);
    if (!connection) return {"login after the restart: " + connection.error().fmt()};
    auto used = connection->query("USE crash");
    if (!used || *used != "Database changed to 'crash'.") return {"USE crash: " + (used ? *used : "lost")};
    auto kv = connection->query("SELECT k, v, w FROM kv");
    auto acc = connection->query("SELECT id, tag, val FROM acc");
    auto ren = connection->query("SELECT tag, id FROM ren");
    if (!kv || !acc || !ren) return {"the restarted server went away"};
    auto kv_cells = table_cells(*kv);
    auto acc_cells = table_cells(*acc);
    auto ren_cells = table_cells(*ren);
    if (!kv_cells || !acc_cells || !ren_cells)
      return {"SELECT answered " + *kv + " / " + *acc + " / " + *ren};

    std::vector<ShownRows> kv_rows(clients.size()), acc_rows(clients.size()), ren_rows(clients.size());
    sort_by_owner(*kv_cells, 0, clients, kv_rows, faults, "kv");
    sort_by_owner(*acc_cells, 1, clients, acc_rows, faults, "acc");
    sort_by_owner(*ren_cells, 0, clients, ren_rows, faults, "ren");
    check_serials(*acc_cells, faults);
    check_databases(*connection, server, databases, faults);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      for (const std::string& fault : clients[i]->kv.check(kv_rows[i], cutoff))
        faults.push_back("kv " + fault);
      for (const std::string& fault : clients[i]->acc.check(acc_rows[i], cutoff))
        faults.push_back("acc " + fault);
      for (const std::string& fault : clients[i]->ren.check(ren_rows[i], cutoff))
        faults.push_back("ren " + fault);
      clients[i]->kv.settle(kv_rows[i]);
      clients[i]->acc.settle(acc_rows[i]);
      clients[i]->ren.settle(ren_rows[i]);
    }
    return faults;
  }

 private:
  // Rows by the owning client; the key is cell `key_cell`, the rest of the row after it is the row text.
  static void sort_by_owner(const std::vector<std::vector<std::string>>& cells, std::size_t key_cell,
                            std::vector<std::unique_ptr<LoadClient>>& clients, std::vector<ShownRows>& rows,
                            std::vector<std::string>& faults, const std::string& table) {
    for (const std::vector<std::string>& row : cells) {
      const std::int64_t key = std::stoll(row.at(key_cell));
      std::string rest;
      for (std::size_t i = key_cell + 1; i < row.size(); ++i) rest += (rest.empty() ? "" : "|") + row[i];
      bool owned = false;
      for (std::size_t i = 0; i < clients.size() && !owned; ++i) {
        if (clients[i]->owns(key)) {
          rows[i][key].push_back(rest);
          owned = true;
        }
      }
      if (!owned) faults.push_back(table + " shows a row no client inserted: key " + row.at(key_cell));
    }
  }

  // An answered CREATE DATABASE holds, an answered DROP DATABASE holds with its folder gone (a folder left
  // behind would come back with its table under a new database of the name); no other name appears.
  static void check_databases(client::Client& connection, ServerProcess& server, DatabaseClient& databases,
                              std::vector<std::string>& faults) {
    using State = DatabaseClient::State;
    auto shown = connection.query("SHOW DATABASES");
    auto cells = shown ? table_cells(*shown) : std::nullopt;
    if (!cells) return faults.push_back("SHOW DATABASES answered " + (shown ? *shown : "nothing"));
    std::set<std::string> listed;
    for (const std::vector<std::string>& row : *cells) listed.insert(row.at(0));
    for (auto& [name, state] : databases.names) {
      const bool is_listed = listed.erase(name) > 0;
      if (state == State::kListed && !is_listed)
        faults.push_back("database " + name + " answered created is gone");
      if (state == State::kDropped && is_listed)
        faults.push_back("database " + name + " answered dropped is back");
      if (state == State::kDropped && std::filesystem::exists(server.dir() / "data" / name))
        faults.push_back("the folder of the dropped database " + name + " is still there");
      if (state == State::kUnknown) state = is_listed ? State::kListed : State::kAbsent;
    }
    listed.erase("crash");
    listed.erase("busy");  // the long UPDATEs' database, made by SetUp
    for (const std::string& name : listed)
      faults.push_back("database " + name + " is listed but was never created");
  }

  // SERIAL numbers: unique, a row keeps its number, a new row's number is above every number seen before.
  void check_serials(const std::vector<std::vector<std::string>>& cells, std::vector<std::string>& faults) {
    std::map<std::int64_t, std::int64_t> ids;  // tag -> id
    std::set<std::int64_t> seen;
    std::int64_t highest = highest_id_;
    for (const std::vector<std::string>& row : cells) {
      const std::int64_t id = std::stoll(row.at(0));
      const std::int64_t tag = std::stoll(row.at(1));
      highest = std::max(highest, id);
      if (!seen.insert(id).second) faults.push_back("acc id " + row.at(0) + " shows twice");
      ids[tag] = id;
      auto before = ids_.find(tag);
      if (before != ids_.end() && before->second != id) {
        faults.push_back("acc tag " + row.at(1) + " changed its id from " + text(before->second) + " to " +
                         row.at(0));
      } else if (before == ids_.end() && id <= highest_id_) {
        faults.push_back("acc id " + row.at(0) + " handed out again (ids up to " + text(highest_id_) +
                         " were seen before)");
      }
    }
    ids_ = std::move(ids);
    highest_id_ = highest;
  }

  std::map<std::int64_t, std::int64_t> ids_;  // tag -> id at the last check
  std::int64_t highest_id_ = 0;
};

class KillLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(start_server()) << server_.stderr_text();
    auto admin = log_in(server_);
    ASSERT_TRUE(admin) << admin.error().fmt();
    for (const char* statement :
         {"CREATE DATABASE crash", "USE crash", "CREATE TABLE kv (k INT PRIMARY KEY, v INT, w INT)",
          "CREATE TABLE acc (id SERIAL PRIMARY KEY, tag INT, val INT)",
          "CREATE TABLE ren (id SERIAL PRIMARY KEY, tag INT)"}) {
      auto answer = admin->query(statement);
      ASSERT_TRUE(answer) << statement << ": " << answer.error().fmt();
      ASSERT_THAT(*answer, ::testing::AnyOf(::testing::StartsWith("Query OK."),
                                            ::testing::StartsWith("Database changed")))
          << statement;
    }
    for (int i = 0; i < kClients; ++i) clients_.push_back(std::make_unique<LoadClient>(i));
    for (const char* statement :
         {"CREATE DATABASE busy", "USE busy", "CREATE TABLE big (k INT PRIMARY KEY, v INT)"}) {
      auto answer = admin->query(statement);
      ASSERT_TRUE(answer) << statement << ": " << answer.error().fmt();
    }
    constexpr int kRowsPerInsert = 1000;
    for (int first = 0; first < kBusyRows; first += kRowsPerInsert) {
      std::string insert = "INSERT INTO big VALUES ";
      for (int k = first; k < first + kRowsPerInsert; ++k) {
        insert += (k == first ? "(" : ", (") + std::to_string(k) + ", 0)";
      }
      auto answer = admin->query(insert);
      ASSERT_TRUE(answer && *answer == "Inserted " + std::to_string(kRowsPerInsert) + " rows")
          << (answer ? *answer : answer.error().fmt());
    }
  }

  // Runs the load, stops the server with `signal` after `delay`, restarts it and checks every ledger.
  void stop_during_load(int signal, std::chrono::milliseconds delay) {
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    std::vector<std::string> busy_surprises;
    threads.emplace_back([&] { run_busy_client(server_, ready, busy_surprises, busy_answered_); });
    for (auto& c : clients_) threads.emplace_back([&, c = c.get()] { run_client(*c, server_, ready); });
    threads.emplace_back([&] { run_database_client(databases_, server_, ready); });
    while (ready.load() < kClients + 2) std::this_thread::sleep_for(1ms);  // the load, busy, databases
    std::this_thread::sleep_for(delay);
    const Clock::time_point stopped_at = Clock::now();
    server_.send_signal(signal);
    const std::optional<int> exit_code = server_.wait_for_exit();
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(exit_code) << "the server did not end after signal " << signal;
    EXPECT_EQ(*exit_code, signal == SIGKILL ? -SIGKILL : 0) << server_.stderr_text();

    ASSERT_TRUE(start_server()) << "the server did not start again:\n" << server_.stderr_text();
    std::optional<Clock::time_point> cutoff;
    if (signal == SIGKILL) cutoff = stopped_at - kGrace;
    std::vector<std::string> faults = checker_.check(server_, clients_, databases_, cutoff);
    faults.insert(faults.end(), busy_surprises.begin(), busy_surprises.end());
    for (auto& c : clients_) {
      faults.insert(faults.end(), c->surprises.begin(), c->surprises.end());
      c->surprises.clear();
    }
    faults.insert(faults.end(), databases_.surprises.begin(), databases_.surprises.end());
    databases_.surprises.clear();
    ASSERT_THAT(faults, IsEmpty()) << "after stopping with signal " << signal << " at " << delay.count()
                                   << " ms into the load";
  }

  bool start_server() {
    server_.start();
    return server_.wait_until_listening(60s);
  }

  std::chrono::milliseconds random_delay(int most_ms) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, most_ms)(rng_));
  }

  std::uint64_t answered() const {
    std::uint64_t total = 0;
    for (const auto& c : clients_) total += c->answered;
    return total;
  }

  vorn::test::TempDir dir_;
  // The two VORNDB_TEST_ variables ask the server to pause at each point of a flush pass, so that kills
  // land inside passes, and to rewrite a log that keeps pending records from a few KiB on (tests/README.md).
  ServerProcess server_{dir_.path(),
                        e2e::free_port(),
                        {{"VORNDB__SERVER__ADMIN_PASSWORD", std::string(kAdminPassword)},
                         {"VORNDB__LOGGING__ENABLED", "false"},
                         {"VORNDB_TEST_FLUSH_PAUSE_MS", "20"},
                         {"VORNDB_TEST_LOG_REWRITE_BYTES", "4096"}}};
  std::vector<std::unique_ptr<LoadClient>> clients_;
  DatabaseClient databases_;
  std::uint64_t busy_answered_ = 0;
  Checker checker_;
  std::mt19937 rng_{std::random_device{}()};
};

TEST_F(KillLoop, SigkillKeepsEveryChangeAnsweredBeforeTheGracePeriod) {
  const int kills = kills_to_run();
  for (int kill = 0; kill < kills && !HasFatalFailure(); ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill + 1) + " of " + std::to_string(kills));
    stop_during_load(SIGKILL, random_delay(1500));
  }
  EXPECT_GT(answered(), 0u) << "no statement was answered";
  RecordProperty("kills", kills);
  RecordProperty("answered", static_cast<int>(answered()));
}

TEST_F(KillLoop, SigtermKeepsEveryAnsweredChange) {
  for (int stop = 0; stop < 3 && !HasFatalFailure(); ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop + 1));
    stop_during_load(SIGTERM, random_delay(1000));
  }
  EXPECT_GT(answered(), 0u) << "no statement was answered";
}

}  // namespace
}  // namespace vorn::crash
