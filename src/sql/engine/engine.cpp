#include "sql/engine/engine.hpp"

#include <cassert>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>

#include "sql/engine/database_loader.hpp"
#include "sql/engine/executors.hpp"
#include "sql/engine/flusher.hpp"
#include "sql/engine/name_rules.hpp"
#include "storage/dropped_folder.hpp"
#include "storage/file_io.hpp"
#include "storage/folder_copy.hpp"
#include "types/log_event.hpp"

namespace vorn::sql {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorndb::sql::engine";

// INSERT, UPDATE and DELETE: the statements whose answer waits for their log records to be written.
bool changes_rows(const Statement& statement) {
  return std::holds_alternative<stmt::Insert>(statement) || std::holds_alternative<stmt::Update>(statement) ||
         std::holds_alternative<stmt::Delete>(statement);
}

std::string statement_label(const Statement& statement) {
  return std::visit(
      [](const auto& s) -> std::string {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, stmt::Insert>) return "INSERT";
        if constexpr (std::is_same_v<T, stmt::Select>) return "SELECT";
        if constexpr (std::is_same_v<T, stmt::Update>) return "UPDATE";
        if constexpr (std::is_same_v<T, stmt::Delete>) return "DELETE";
        if constexpr (std::is_same_v<T, stmt::CreateTable>) return "CREATE_TABLE";
        return "DDL/OTHER";
      },
      statement);
}

// What the "Query Executed" event says about a statement, taken before it runs.
struct QueryEventFields {
  std::string user;
  std::string db;
  std::string label;
  std::chrono::steady_clock::time_point start;
};

// Begins a transaction and ends it on every way out, exceptions included, together with the release of the
// primary keys its statement freed.
class TransactionScope {
 public:
  explicit TransactionScope(TxnManager& txn) : txn_(txn), id_(txn.begin()) {}
  ~TransactionScope() { freed_keys_.end_with(txn_, id_); }
  TransactionScope(const TransactionScope&) = delete;
  TransactionScope& operator=(const TransactionScope&) = delete;
  std::uint64_t id() const { return id_; }
  FreedKeys& freed_keys() { return freed_keys_; }

 private:
  TxnManager& txn_;
  const std::uint64_t id_;
  FreedKeys freed_keys_;
};

// The error of a load whose database folder is missing (a link counts as there, even a dangling one).
Status require_database_folder(std::string_view name, const fs::path& folder) {
  std::error_code error;
  if (fs::exists(fs::symlink_status(folder, error))) return Status::ok();
  return Status::error("Database '" + std::string(name) + "' directory does not exist");
}

}  // namespace

Engine::Engine(std::shared_ptr<GuardedCatalog> catalog, fs::path data_dir, EngineOptions options)
    : data_dir_(std::move(data_dir)),
      catalog_(std::move(catalog)),
      options_(std::move(options)),
      flusher_(std::make_unique<Flusher>(*this, options_)) {
  // Folders that an interrupted DROP DATABASE, BACKUP or RESTORE left behind: a dropped folder goes unless
  // its drop was not written, an old database folder aside goes back.
  (void)storage::recover_dropped_folders(
      data_dir_, [this](std::string_view name) { return catalog_->lock()->database_exists(name); });
  (void)storage::recover_temporary_copies(data_dir_);
  create_system_database();
  (void)load_database("system");
  if (options_.run_flusher) flusher_->start();
}

Engine::~Engine() { (void)stop(); }

void Engine::create_system_database() {
  const CatalogAccess catalog = catalog_->lock();
  if (catalog->database_exists("system")) return;
  // Unlisted on failure: the next start tries again.
  if (!io::create_directories(data_dir_ / "system") || !io::sync_dir(data_dir_)) return;
  (void)catalog->create_database("system");
}

fs::path Engine::database_folder(std::string_view name) const { return data_dir_ / std::string(name); }

const DatabaseMap& Engine::databases(const MapAccess& map) const {
  assert(map.holds(databases_mutex_));
  (void)map;
  return databases_;
}

DatabaseMap& Engine::databases(const MapExclusive& map) {
  assert(map.holds(databases_mutex_));
  (void)map;
  return databases_;
}

std::shared_ptr<LoadedDatabase> Engine::find_database(const MapAccess& map, std::string_view name) const {
  const DatabaseMap& loaded = databases(map);
  auto entry = loaded.find(name);
  return entry == loaded.end() ? nullptr : entry->second;
}

Status Engine::load_database(std::string_view name) {
  {
    // Every USE after the first only looks: under the shared lock it neither waits for a long statement
    // that holds the map nor, waiting for it as a writer, holds back every statement that comes after.
    const MapShared lookup = lock_map_shared();
    if (find_database(lookup, name)) return Status::ok();
  }
  const FolderClaim claim(folder_claims_, name);
  return load_database(name, claim);
}

Status Engine::load_database(std::string_view name, const FolderClaim& held) {
  {
    const MapShared lookup = lock_map_shared();
    if (find_database(lookup, name)) return Status::ok();  // loaded while this waited
  }
  // The folder is read and its log replayed without the map: the claim keeps every other load, CREATE,
  // DROP and RESTORE of this name out, and the new entry is reachable only once it is in the map, so a long
  // replay holds up no statement on another database.
  const fs::path folder = database_folder(name);
  (void)storage::recover_copy_of(folder);  // a folder a failed RESTORE left aside
  if (Status present = require_database_folder(name, folder); !present) return present;
  for_test_folder_work("load");
  auto loaded = load_database_folder(held, folder);
  if (!loaded) return loaded.status();
  const MapExclusive map = lock_map_exclusive();
  databases(map).emplace(std::string(name), std::move(loaded).value());
  return Status::ok();
}

Status Engine::reload_database(const MapExclusive& map, const FolderClaim& held, std::string_view name) {
  DatabaseMap& loaded_databases = databases(map);
  auto entry = loaded_databases.find(name);
  if (entry != loaded_databases.end())
    loaded_databases.erase(entry);  // its log closes before the new one opens
  const fs::path folder = database_folder(name);
  if (Status present = require_database_folder(name, folder); !present) return present;
  auto loaded = load_database_folder(held, folder);
  if (!loaded) return loaded.status();
  loaded_databases.emplace(std::string(name), std::move(loaded).value());
  return Status::ok();
}

void Engine::unload_database(const MapExclusive& map, std::string_view name) {
  DatabaseMap& loaded = databases(map);
  auto entry = loaded.find(name);
  if (entry == loaded.end()) return;
  (void)entry->second->wal().sync();
  loaded.erase(entry);
}

std::shared_ptr<LoadedDatabase> Engine::take_database(const MapExclusive& map, std::string_view name) {
  DatabaseMap& loaded = databases(map);
  auto entry = loaded.find(name);
  if (entry == loaded.end()) return nullptr;
  std::shared_ptr<LoadedDatabase> db = std::move(entry->second);
  loaded.erase(entry);
  return db;
}

Status Engine::drop_table_data(const MapExclusive& map, LoadedDatabase& db, std::string_view table) {
  // Other tables' states must be on disk before the log loses what replay would rebuild them from.
  const StoredStateWriter writer(map);  // the map held exclusively keeps the flusher out
  if (Status saved = save_table_states(map, writer, db, table); !saved) return saved;
  // The log is rewritten first: when that fails nothing has changed.
  Wal::Locked log = db.wal().lock_idle();
  std::vector<WalRecord> records = pending_log_records(log, db);
  std::erase_if(records, [&](const WalRecord& record) { return record.table == table; });
  if (Status rewritten = log.rewrite(records); !rewritten) return rewritten;
  db.memtable().erase_table(table);
  db.erase_table_data(map, table);
  return Status::ok();
}

Status Engine::sync_wal(LoadedDatabase& db) { return db.wal().sync(); }

std::shared_ptr<LockedIndex> Engine::index_for(const MapAccess& map, LoadedDatabase& db,
                                               std::string_view table) {
  assert(map.holds(databases_mutex_));
  (void)map;
  return db.table_data(table)->index;
}

Result<TableView> Engine::open_view(const MapAccess& map, LoadedDatabase& db, std::string_view table,
                                    const ViewOptions& options) {
  assert(map.holds(databases_mutex_));
  (void)map;
  return TableView::open(map, db, table, options);
}

Status Engine::stop() {
  if (flusher_) flusher_->stop();
  constexpr int kAttempts = 3;
  std::string failures;
  // The passes' lock before the map, in the order a pass takes them.
  const Flusher::PassLock passes = flusher_->hold_passes();
  const MapShared map = lock_map_shared();
  for (const auto& [name, db] : databases(map)) {
    Status synced = flusher_->sync_log(passes, map, *db);
    for (int attempt = 1; !synced && attempt < kAttempts; ++attempt) {
      std::this_thread::sleep_for(options_.stop_retry_pause);
      synced = flusher_->sync_log(passes, map, *db);
    }
    if (synced) continue;
    VORN_LOG(log::Level::Error, kTarget, "WAL Sync failed for " + name + ": " + synced.message());
    if (!failures.empty()) failures += "; ";
    failures += "database '" + name + "': " + synced.message();
  }
  if (failures.empty()) return Status::ok();
  return Status::error("the log could not be written and synced for " + failures);
}

void Engine::for_test_flush_pass() { flusher_->run_pass(); }

QueryResult Engine::execute(Statement statement, Session& session) {
  if (!session.user) return QueryResult::message("Error: Access Denied. Handshake required.");
  // The event's fields describe the statement as it arrived (USE changes the session's database).
  std::optional<QueryEventFields> logged;
  if (log::enabled(log::Level::Info, kTarget)) {
    logged = QueryEventFields{*session.user, session.current_db.value_or("none"), statement_label(statement),
                              std::chrono::steady_clock::now()};
  }
  // A change is answered only once its log records are in the file: the database is found before the
  // executor (which takes the map itself), so its log outlives a DROP DATABASE that comes in between.
  std::shared_ptr<LoadedDatabase> written_db;
  if (session.current_db && changes_rows(statement)) {
    const MapShared map = lock_map_shared();
    written_db = find_database(map, *session.current_db);
  }
  QueryResult result;
  {
    TransactionScope txn(txn_);
    try {
      if (options_.for_test_before_executor) options_.for_test_before_executor();
      if (std::optional<std::string> refusal = refuse_control_characters(statement)) {
        result = QueryResult::message(std::move(*refusal));
      } else {
        result = std::visit(
            [&](auto&& s) -> QueryResult {
              using T = std::decay_t<decltype(s)>;
              if constexpr (std::is_same_v<T, stmt::Insert>) {
                return execute_insert(*this, session.current_db, std::move(s), txn.id());
              } else if constexpr (std::is_same_v<T, stmt::Select>) {
                const Snapshot snapshot = txn_.take_snapshot(txn.id());
                const AnswerLimit* limit = options_.answer_limit ? &*options_.answer_limit : nullptr;
                return execute_select(*this, session.current_db, s, snapshot, limit);
              } else if constexpr (std::is_same_v<T, stmt::Update>) {
                return execute_update(*this, session.current_db, std::move(s), txn.id(), txn.freed_keys());
              } else if constexpr (std::is_same_v<T, stmt::Delete>) {
                return execute_delete(*this, session.current_db, std::move(s), txn.id(), txn.freed_keys());
              } else {
                return execute_ddl(*this, Statement(std::move(s)), session);
              }
            },
            std::move(statement));
      }
      if (options_.for_test_after_executor) options_.for_test_after_executor();
    } catch (const std::exception& e) {
      result = QueryResult::message(std::string("Error: Internal error: ") + e.what());
    } catch (...) {
      result = QueryResult::message("Error: Internal error: unknown exception");
    }
    // The answer goes out only once the statement's records are in the file (written, not yet synced).
    if (written_db) {
      if (Status written = written_db->wal().write_out(); !written) {
        result = QueryResult::message("WAL error: " + written.message());
      }
    }
  }
  if (logged) {
    // Whole milliseconds, as the field's name says.
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - logged->start);
    VORN_LOG(log::Level::Info, kTarget, "Query Executed", log::Field::text("user", std::move(logged->user)),
             log::Field::text("db", std::move(logged->db)),
             log::Field::text("stmt", std::move(logged->label)),
             log::Field::number("ms", static_cast<std::uint64_t>(elapsed.count())));
  }
  return result;
}

}  // namespace vorn::sql
