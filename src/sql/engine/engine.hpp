#pragma once
// Engine: the one object through which every statement reaches storage. Built once at start-up and shared by
// every connection session and statement job. It holds the data directory, the system catalog, the map of
// loaded databases (each a LoadedDatabase: table catalog, memory store, write-ahead log, per-table stored
// data with the primary-key index and the column cache), the transaction manager and the background
// flusher.
//
// Construction creates the database "system" when the catalog does not list it, loads it, and starts the
// flusher (unless EngineOptions says otherwise). stop() (also run by the destructor) stops the flusher after
// its current pass and syncs every loaded database's log: the server calls it on a clean stop.
//
// Loading a database (load_database, reload_database) reads each table's state.bin,
// cuts column files back to their committed lengths, replays the log (row records at or below a table's
// flushed_through are skipped: they are stored already or were dropped; tombstones delete stored positions
// or drop pending versions; rows are converted to the table's current schema), rebuilds every primary-key
// index from the stored key column minus deleted positions plus the replayed rows, with the SERIAL counter
// from the table state, and raises the row-id generator above every id seen. The primary.idx file is not
// read or written by the engine (CREATE TABLE writes the fresh one); the index is always rebuilt.
//
// LOCK ORDER (every engine lock; take them in this order, never the other way round):
//   0. the flusher's pass lock (Flusher::hold_passes): a flush pass, and the clean stop's log syncs.
//   1. the map of loaded databases, held as a guard (map_lock.hpp): MapShared for INSERT, SELECT, UPDATE,
//      DELETE, BACKUP and flush passes; MapExclusive for adding a loaded database (not while it loads),
//      CREATE/DROP TABLE, DROP DATABASE, RESTORE. A function that needs the map takes the guard.
//   2. a database's files_lock (a flush pass shared, only tried; BACKUP exclusive while it copies the
//      folder), then its mark_lock (UPDATE/DELETE shared; flusher exclusive from a table's state save to the
//      end of its commit step).
//   3. a database's commit_lock (views shared for a moment; the flusher's commit step exclusive). A table's
//      stored state is reached through its guard (TableData::stored).
//   4. a table's primary-key index lock (held as a guard, LockedIndex::read() or write();
//      KeyReservation::try_take takes its guard).
//   5. the database's log mutex (Wal::lock(), held as a Wal::Locked step), and inside it
//   6. the memory store's lock (inside MemoryStore calls) or the row-lock table (TxnManager::lock_row).
//   Leaves, held only for a moment and never while taking another lock: the table-data map of a database,
//   a table's column-cache mutex. The catalog mutex (held as a CatalogAccess, guarded_catalog.hpp) is
//   taken alone, never with another engine lock; only a folder's claim (folder_claims.hpp), which is taken
//   before every engine lock, may be held around it (CREATE DATABASE, DROP DATABASE, BACKUP). The set
//   of running transactions is changed only by Engine::execute before and after the executor, with no
//   other lock held, except that a statement that freed primary keys ends under that table's index lock
//   (FreedKeys; TxnManager's mutexes are leaves). No lock is taken twice by one thread (the reader-writer
//   locks are not recursive): INSERT ... SELECT runs its SELECT, which takes the map itself, before it
//   takes the map.
//   Calls that take a lock themselves, and so are made without it, or without the locks after it, held
//   (a guard cannot say "not held"): Engine::load_database takes the map (shared to look, exclusive to add
//   the entry), so its caller holds no guard of the map; KeyReservation::publish and its destructor, and
//   FreedKeys::add_if_named and end_with, take the table's index lock (4), so their caller holds neither that
//   lock nor the log's or the memory store's (5, 6); GuardedCatalog::lock is called with no engine lock held.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "sql/engine/answer_limit.hpp"
#include "sql/engine/folder_claims.hpp"
#include "sql/engine/guarded_catalog.hpp"
#include "sql/engine/loaded_database.hpp"
#include "sql/engine/map_lock.hpp"
#include "sql/engine/query_result.hpp"
#include "sql/engine/session.hpp"
#include "sql/engine/table_view.hpp"
#include "sql/engine/writer_preferring_mutex.hpp"
#include "sql/parser/statement.hpp"
#include "storage/txn_manager.hpp"
#include "types/status.hpp"

namespace vorn::sql {

// The points of a flush pass, for tests that stop or kill the process there.
enum class FlushPoint {
  kColumnsWritten,  // a table's rows are appended to its column files and synced; state.bin not yet written
  kStateSaved,      // the table's state.bin is written; the memory store still holds the prefix
  kCommitted,       // the prefix left the memory store and is visible as stored rows
  kLogReset,        // the database's log was emptied or rewritten
};

struct EngineOptions {
  bool run_flusher = true;
  std::chrono::milliseconds flush_pause{200};  // between the end of one pass and the start of the next
  // Between two syncs of every open log by the log-sync loop (runs with the flusher).
  std::chrono::milliseconds log_sync_interval{100};
  // Engine::stop tries a log whose sync failed twice more, this long apart.
  std::chrono::milliseconds stop_retry_pause{100};
  // A log that keeps pending records is rewritten with just those once it is larger than this.
  std::uint64_t log_rewrite_bytes = std::uint64_t{64} << 20;
  // Called at each point of a pass with the database and table names (empty table for kLogReset).
  std::function<void(FlushPoint, std::string_view db, std::string_view table)> flush_hook;
  // Called inside Engine::execute's transaction just before the executor (tests make it throw).
  std::function<void()> for_test_before_executor;
  // Called inside the transaction just after the executor returned, before the transaction ends.
  std::function<void()> for_test_after_executor;
  // Called by BACKUP ("backup", with its locks held, before the copy), DROP DATABASE ("drop", before the
  // folder is removed) and a load ("load", before the folder is read), so that tests can hold that work while
  // other statements run.
  std::function<void(std::string_view step)> for_test_folder_work;
  // The largest table answer a SELECT builds (none: no limit); the server sets it to its packet limit.
  std::optional<AnswerLimit> answer_limit;
  // Called by each SELECT that builds rows with how many it built.
  std::function<void(std::size_t rows)> for_test_rows_collected;
};

using DatabaseMap = std::map<std::string, std::shared_ptr<LoadedDatabase>, std::less<>>;

class Flusher;

class Engine {
 public:
  Engine(std::shared_ptr<GuardedCatalog> catalog, std::filesystem::path data_dir, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs one statement as its own transaction and never throws: a session without a user is refused with
  // "Error: Access Denied. Handshake required."; every executor outcome is a QueryResult; an exception
  // becomes "Error: Internal error: {what}". The transaction ends on every path. Logs "Query Executed"
  // (target "vorndb::sql::engine", fields user, db, stmt, ms = the whole milliseconds, rounded down, that
  // execute spent on the statement, its log write-out included).
  QueryResult execute(Statement statement, Session& session);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The folder of a database: data_dir / name.
  std::filesystem::path database_folder(std::string_view name) const;
  // The system catalog, reached through catalog().lock() (a CatalogAccess holds its mutex).
  GuardedCatalog& catalog() { return *catalog_; }
  TxnManager& txn() { return txn_; }

  // The map of loaded databases, held through its lock (lock order 1; see map_lock.hpp). A thread holds at
  // most one guard of the map at a time (the lock is not recursive).
  using MapAccess = sql::MapAccess;
  using MapShared = sql::MapShared;
  using MapExclusive = sql::MapExclusive;
  [[nodiscard]] MapShared lock_map_shared() { return MapShared(databases_mutex_); }
  [[nodiscard]] MapExclusive lock_map_exclusive() { return MapExclusive(databases_mutex_); }
  const DatabaseMap& databases(const MapAccess& map) const;
  DatabaseMap& databases(const MapExclusive& map);
  // The loaded database, or null.
  std::shared_ptr<LoadedDatabase> find_database(const MapAccess& map, std::string_view name) const;

  // Loads the database (taking the map exclusively only to add the loaded entry); success at once when it is
  // loaded already. Error
  // "Database '{name}' directory does not exist" when its folder is missing, "Database '{name}' could not
  // be loaded: {why}" when a committed part of a column file cannot be read.
  // Claims the name (folder_claims) unless it is loaded already. Takes the map itself (see the lock order).
  Status load_database(std::string_view name);
  // The same for a caller that holds the name's claim.
  Status load_database(std::string_view name, const FolderClaim& held);
  // Replaces the loaded entry `name` with a fresh load from its folder, as a start would (RESTORE, which
  // holds the name's claim). Error when the folder is missing (the old entry is then removed).
  Status reload_database(const MapExclusive& map, const FolderClaim& held, std::string_view name);
  // Removes the entry. Its log is synced first.
  void unload_database(const MapExclusive& map, std::string_view name);
  // Removes the entry and hands it over (DROP DATABASE), without any file work, so the map is held
  // exclusively for a moment only.
  std::shared_ptr<LoadedDatabase> take_database(const MapExclusive& map, std::string_view name);
  // The names of database and backup folders that statements are working on (see folder_claims.hpp).
  FolderClaims& folder_claims() { return folder_claims_; }
  // DROP TABLE's data part: rewrites the log without the table's records, then drops the table's pending
  // versions and stored data from memory (on failure nothing changed). The caller removes the table from
  // the catalog and its folder itself.
  Status drop_table_data(const MapExclusive& map, LoadedDatabase& db, std::string_view table);
  // Writes out and syncs the database's log. Needs no engine lock (the log has its own); BACKUP and RESTORE
  // call it with the map held, so that no statement of a definition changes the folder meanwhile.
  Status sync_wal(LoadedDatabase& db);

  // The table's primary-key index (the caller locks it; lock order 4). Never null. The map keeps the
  // table's data in the database (DROP TABLE holds it exclusively).
  std::shared_ptr<LockedIndex> index_for(const MapAccess& map, LoadedDatabase& db, std::string_view table);
  // A consistent view of the table (see table_view.hpp); the map held keeps the table's schema unchanged
  // for as long as the view is used.
  Result<TableView> open_view(const MapAccess& map, LoadedDatabase& db, std::string_view table,
                              const ViewOptions& options = {});

  // Stops the flusher (after its current pass) and syncs every loaded log, trying a failed one again a few
  // times. Gives an error naming each database whose log could not be written or synced (answered changes
  // of it may then be lost). Idempotent.
  Status stop();
  // Runs options' for_test_folder_work, when set.
  void for_test_folder_work(std::string_view step) const {
    if (options_.for_test_folder_work) options_.for_test_folder_work(step);
  }
  void for_test_rows_collected(std::size_t rows) const {
    if (options_.for_test_rows_collected) options_.for_test_rows_collected(rows);
  }
  // Runs one flush pass over every loaded database now, on the calling thread (tests).
  void for_test_flush_pass();

 private:
  void create_system_database();

  const std::filesystem::path data_dir_;
  const std::shared_ptr<GuardedCatalog> catalog_;
  const EngineOptions options_;
  TxnManager txn_;
  FolderClaims folder_claims_;
  WriterPreferringMutex databases_mutex_;
  DatabaseMap databases_;  // guarded by databases_mutex_ (through MapShared and MapExclusive)
  std::unique_ptr<Flusher> flusher_;
};

}  // namespace vorn::sql
