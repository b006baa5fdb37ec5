#pragma once
// Flusher: the background thread that moves settled row versions from each loaded database's memory store
// into the column files, pausing EngineOptions::flush_pause between passes.
//
// A pass holds the map of loaded databases shared. Per database it takes the oldest running transaction,
// then syncs the log (so every statement whose versions the pass may store has its end marker durable; a
// failed sync leaves the database alone, no flush and no log reset, until a later sync succeeds; a log whose
// own sync failed is not trusted and is rewritten from the memory store first, see sync_log), then per
// table:
//  1. copies the longest settled prefix of the table's list (versions whose creator and deleter every
//     running transaction sees): live new versions become rows to append, marked copies of stored rows
//     become positions to delete, deleted new versions are dropped;
//  2. appends the rows to the column files and syncs them (nothing locked but the map);
//  3. stages the new state (state.bin.tmp, synced) with the new row count and lengths, flushed_through =
//     the prefix's highest id, the SERIAL counter and the deleted positions; then, under the database's
//     mark lock (exclusive: no mark can land meanwhile; only tried, so a table that a running UPDATE or
//     DELETE is marking waits for the next pass instead of the pass waiting for the statement), adds the rows
//     of the prefix that a statement marked since step 1 (the log is synced first then, so that statement's
//     records and end marker are durable before the deletion is, and the state is staged again) and renames
//     the staged state over state.bin. Everything that grows with the table (the deleted positions, the
//     cached columns) is copied before the lock, so statements wait only for the rename;
//  4. under the commit lock (exclusive, no I/O): removes the prefix from the memory store, makes the rows
//     stored (cached columns extended, index keys that still name a version's id repointed to its
//     position) and turns a mark that landed during step 2 into a marked copy of the new position.
// A failed write or state save logs "Flush failed {db}.{table}: {err}" and leaves the prefix pending (no
// row lost, no log reset); bytes appended past the committed lengths are cut back by the next write.
// After the tables, under the log's mutex: when nothing of the database is pending the log is emptied;
// when something is and the log is larger than EngineOptions::log_rewrite_bytes it is rewritten with just
// the pending records. Tables whose state changed without a prefix (replayed tombstones, an advanced
// SERIAL counter) get their state saved first, so emptying the log loses nothing.
//
// Cost: a pass reads no column file and costs in proportion to the versions it moves (plus one state.bin
// write per table it changes); an idle pass costs one log sync per database.
//
// The log-sync loop is a second thread: every EngineOptions::log_sync_interval it syncs every open log of
// the process (Wal::sync_all), whatever the flush pass is doing; it takes no engine lock, so no statement,
// load or pass stands between an answered record and its sync. A log whose write failed is written and
// synced again by it until that succeeds; one whose sync failed waits for the pass's rewrite.
//
// Thread safety: run_pass() may run on the flusher thread or on a test's thread, one at a time.
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "sql/engine/engine.hpp"

namespace vorn::sql {

class Flusher {
 public:
  // The pass lock held (hold_passes): what the work of a pass and its state (the folders whose sync
  // failed) take as a parameter.
  using PassLock = std::unique_lock<std::mutex>;

  Flusher(Engine& engine, const EngineOptions& options);
  ~Flusher();  // stop()

  // Starts the flush thread and the log-sync thread.
  void start();
  // Wakes both threads, waits for the current pass to end and joins them.
  void stop();
  void run_pass();

  // The pass over one database.
  void flush_database(const PassLock& passes, const MapShared& map, LoadedDatabase& db);
  // Syncs the database's log. A log that a failed sync left untrusted is first rewritten from the memory
  // store, which holds every record still needed, unless a table folder of the database still waits for its
  // sync: the records of a table state that a power cut could still undo are in neither, so the log then
  // stays failed until a later pass has synced the folder. `passes` is taken before the map, as a pass takes
  // them.
  Status sync_log(const PassLock& passes, const MapShared& map, LoadedDatabase& db);
  // No pass runs while the returned lock is held. Lock order: before the map of loaded databases.
  [[nodiscard]] PassLock hold_passes() { return PassLock(pass_mutex_); }

 private:
  void loop();
  void log_sync_loop();
  // False when the table's rows had to stay pending.
  bool flush_table(const PassLock& passes, LoadedDatabase& db, const TableSchema& schema,
                   std::uint64_t oldest_active);
  bool save_state_if_needed(LoadedDatabase& db, const TableSchema& schema, TableData& data);
  void reset_log(LoadedDatabase& db, bool moved_something);
  // Syncs the table folders of `db` whose state.bin was renamed without the folder sync; true when none is
  // left.
  bool sync_unsynced_folders(const PassLock& passes, const LoadedDatabase& db);
  // The table folders whose sync after a state's rename failed (debug builds check that `passes` holds this
  // flusher's pass_mutex_).
  std::set<std::filesystem::path>& unsynced_folders(const PassLock& passes);
  void hook(FlushPoint point, const LoadedDatabase& db, std::string_view table) const;

  Engine& engine_;
  const EngineOptions& options_;
  std::mutex pass_mutex_;  // one pass at a time
  std::mutex wake_mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by wake_mutex_
  std::thread thread_;
  std::thread log_sync_thread_;
  std::set<std::filesystem::path> unsynced_folders_;  // guarded by pass_mutex_ (through PassLock)
  // The flusher is the one thread that changes stored states while statements run (see table_data.hpp).
  const StoredStateWriter writer_;
};

// Saves the table's state when it differs from what state.bin and the log together would give back (the
// flag needs_save, or a SERIAL counter above the saved one), by the one writer of stored states (the
// flusher's pass, or DROP TABLE with the map held exclusively).
Status save_table_state_if_needed(const StoredStateWriter& writer, LoadedDatabase& db,
                                  const TableSchema& schema, TableData& data);

// Saves the state of every table of `db` but `except` that needs it (save_table_state_if_needed): what only
// the log held of them (replayed deletions of stored rows, a raised SERIAL counter) is then in their state
// files, so that a log rewritten with pending_log_records loses nothing.
Status save_table_states(const MapAccess& map, const StoredStateWriter& writer, LoadedDatabase& db,
                         std::string_view except = {});

// The records that describe the database's pending versions exactly (rows and tombstones), for a log
// rewrite. Taken under the log's mutex (`log`), so no change interleaves.
std::vector<WalRecord> pending_log_records(const Wal::Locked& log, LoadedDatabase& db);

}  // namespace vorn::sql
