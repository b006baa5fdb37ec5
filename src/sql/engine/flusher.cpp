#include "sql/engine/flusher.hpp"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <iterator>
#include <shared_mutex>

#include "storage/column_file.hpp"
#include "storage/file_io.hpp"
#include "types/log_event.hpp"

namespace vorn::sql {

namespace {

constexpr std::string_view kTarget = "vorndb::sql::engine";

// The prefix of one table, sorted into what the pass does with each version.
struct PrefixPlan {
  VersionList live;                             // new versions to append, in list order
  std::vector<const std::vector<Value>*> rows;  // their values, kept alive by `live`
  std::vector<std::uint64_t> delete_positions;  // stored rows whose settled marked copy is in the prefix
  std::uint64_t highest_id = 0;
};

// A new version marked by a transaction that is not settled yet is stored like a live one: the pass finds
// its mark under the mark lock and carries it over to the stored row (a late mark).
PrefixPlan plan_prefix(const VersionList& prefix, std::uint64_t oldest_active) {
  PrefixPlan plan;
  plan.live.reserve(prefix.size());
  plan.rows.reserve(prefix.size());
  for (const RowVersionPtr& version : prefix) {
    plan.highest_id = std::max(plan.highest_id, version->id);
    if (!TableView::is_row_version(*version)) {
      plan.delete_positions.push_back(version->id);
    } else if (version->deleter() == 0 || !is_settled(*version, oldest_active)) {
      plan.live.push_back(version);
      plan.rows.push_back(&version->values);
    }
  }
  return plan;
}

std::uint64_t serial_counter(const TableData& data) { return data.index->read()->next_row_id; }

// The cached lists of the columns with the prefix's rows appended, for the columns that have one.
std::vector<TableData::ColumnExtension> prepare_extensions(const TableSchema& schema, const TableData& data,
                                                           const std::vector<const std::vector<Value>*>& rows,
                                                           const storage::TableState& old_state,
                                                           const storage::TableState& state) {
  std::vector<TableData::ColumnExtension> extensions;
  if (rows.empty()) return extensions;
  std::vector<Value> cells;
  for (std::size_t c = 0; c < schema.columns.size(); ++c) {
    const std::string& column = schema.columns[c].name;
    if (!data.cached_column(column)) continue;
    cells.clear();
    cells.reserve(rows.size());
    for (const std::vector<Value>* values : rows)
      cells.push_back(c < values->size() ? (*values)[c] : Value());
    auto extension = data.prepare_extension(column, old_state.committed_length(column), cells,
                                            state.committed_length(column));
    if (extension) extensions.push_back(std::move(*extension));
  }
  return extensions;
}

}  // namespace

Status save_table_state_if_needed(const StoredStateWriter& writer, LoadedDatabase& db,
                                  const TableSchema& schema, TableData& data) {
  const std::uint64_t counter = serial_counter(data);
  const StoredState& stored = data.stored(writer);
  if (!stored.needs_save && counter <= stored.state.next_serial) return Status::ok();
  storage::TableState state = stored.state;
  state.next_serial = std::max(state.next_serial, counter);
  Status saved = state.save(storage::table_folder_path(db.folder(), schema.name));
  if (!saved) return saved;
  std::unique_lock commit(db.commit_lock());
  StoredState& changed = data.stored(commit);
  changed.state = std::move(state);
  changed.needs_save = false;
  return Status::ok();
}

Status save_table_states(const MapAccess& map, const StoredStateWriter& writer, LoadedDatabase& db,
                         std::string_view except) {
  for (const auto& [name, data] : db.all_table_data()) {
    if (name == except) continue;
    const TableSchema* schema = db.tables(map).get_table(name);
    if (schema == nullptr) continue;
    if (Status saved = save_table_state_if_needed(writer, db, *schema, *data); !saved) return saved;
  }
  return Status::ok();
}

std::vector<WalRecord> pending_log_records(const Wal::Locked&, LoadedDatabase& db) {
  std::vector<WalRecord> records;
  for (const std::string& table : db.memtable().pending_tables()) {
    for (const RowVersionPtr& version : db.memtable().snapshot(table)) {
      const std::uint64_t deleter = version->deleter();
      if (TableView::is_row_version(*version)) {
        records.push_back(WalRecord{table, Row{version->id, version->created_by, 0, version->values}});
      }
      if (deleter != 0) records.push_back(WalRecord{table, Wal::tombstone(version->id, deleter)});
    }
  }
  return records;
}

Flusher::Flusher(Engine& engine, const EngineOptions& options) : engine_(engine), options_(options) {}

Flusher::~Flusher() { stop(); }

void Flusher::start() {
  std::lock_guard lock(wake_mutex_);
  if (thread_.joinable()) return;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
  log_sync_thread_ = std::thread([this] { log_sync_loop(); });
}

void Flusher::stop() {
  {
    std::lock_guard lock(wake_mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (log_sync_thread_.joinable()) log_sync_thread_.join();
}

void Flusher::log_sync_loop() {
  std::unique_lock lock(wake_mutex_);
  while (!stopping_) {
    if (wake_.wait_for(lock, options_.log_sync_interval, [this] { return stopping_; })) break;
    lock.unlock();
    Wal::sync_all();
    lock.lock();
  }
}

void Flusher::loop() {
  std::unique_lock lock(wake_mutex_);
  while (!stopping_) {
    if (wake_.wait_for(lock, options_.flush_pause, [this] { return stopping_; })) break;
    lock.unlock();
    run_pass();
    lock.lock();
  }
}

void Flusher::run_pass() {
  const PassLock passes = hold_passes();
  const Engine::MapShared map = engine_.lock_map_shared();
  for (const auto& [name, db] : engine_.databases(map)) flush_database(passes, map, *db);
}

std::set<std::filesystem::path>& Flusher::unsynced_folders(const PassLock& passes) {
  assert(passes.owns_lock() && passes.mutex() == &pass_mutex_);
  (void)passes;
  return unsynced_folders_;
}

void Flusher::hook(FlushPoint point, const LoadedDatabase& db, std::string_view table) const {
  if (options_.flush_hook) options_.flush_hook(point, db.name(), table);
}

void Flusher::flush_database(const PassLock& passes, const MapShared& map, LoadedDatabase& db) {
  // A BACKUP copying the folder holds it; the next pass comes back to the database.
  std::shared_lock files(db.files_lock(), std::try_to_lock);
  if (!files) return;
  // Taken before the sync: every transaction below it has ended, so its statement's end marker was logged
  // before this point and the sync makes it durable before any of its versions is stored. Taken after, a
  // statement ending in between would have its versions stored while a crash still drops its records, and
  // the part of it left pending would be lost.
  const std::uint64_t oldest_active = engine_.txn().oldest_active();
  Status synced = sync_log(passes, map, db);
  if (!synced) {
    // Writes are stopped on this database; nothing that relies on a whole log runs until a sync succeeds.
    VORN_LOG(log::Level::Error, kTarget, "WAL Sync failed for " + db.name() + ": " + synced.message());
    return;
  }
  bool all_kept = sync_unsynced_folders(passes, db);
  bool moved_something = false;
  for (const auto& [name, schema] : db.tables(map).tables()) {
    if (db.memtable().pending_count(name) != 0) {
      moved_something = true;
      if (!flush_table(passes, db, schema, oldest_active)) all_kept = false;
    } else if (auto data = db.find_table_data(name)) {
      if (!save_state_if_needed(db, schema, *data)) all_kept = false;
    }
  }
  if (all_kept) reset_log(db, moved_something);
}

Status Flusher::sync_log(const PassLock& passes, const MapShared& map, LoadedDatabase& db) {
  if (db.wal().needs_rewrite() && sync_unsynced_folders(passes, db)) {
    if (Status saved = save_table_states(map, writer_, db); !saved) return saved;
    Wal::Locked log = db.wal().lock_idle();
    // Changes append under the log's mutex, so the memory store cannot gain a version while it is held.
    if (log.needs_rewrite()) {
      std::vector<WalRecord> records = pending_log_records(log, db);
      if (Status rewritten = log.rewrite(records); !rewritten) return rewritten;
      VORN_LOG(log::Level::Warn, kTarget,
               "WAL of " + db.name() + " rewritten from memory after a failed sync; writes resume");
    }
  }
  return db.wal().sync();
}

bool Flusher::save_state_if_needed(LoadedDatabase& db, const TableSchema& schema, TableData& data) {
  Status saved = save_table_state_if_needed(writer_, db, schema, data);
  if (saved) return true;
  VORN_LOG(log::Level::Error, kTarget,
           "Flush failed " + db.name() + "." + schema.name + ": " + saved.message());
  return false;
}

bool Flusher::flush_table(const PassLock& passes, LoadedDatabase& db, const TableSchema& schema,
                          std::uint64_t oldest_active) {
  const std::string& table = schema.name;
  std::shared_ptr<TableData> data = db.table_data(table);
  VersionList prefix = db.memtable().settled_prefix(table, oldest_active);
  if (prefix.empty()) return save_state_if_needed(db, schema, *data);
  PrefixPlan plan = plan_prefix(prefix, oldest_active);
  const std::filesystem::path folder = storage::table_folder_path(db.folder(), table);
  const StoredState& stored = data->stored(writer_);
  const storage::TableState& old_state = stored.state;
  const std::uint64_t base = old_state.stored_rows;
  storage::TableState state = old_state;
  auto fail = [&](const std::string& error) {
    VORN_LOG(log::Level::Error, kTarget, "Flush failed " + db.name() + "." + table + ": " + error);
    return false;
  };

  if (!plan.rows.empty()) {
    std::vector<storage::BatchColumn> specs;
    for (const ColumnDef& column : schema.columns) {
      specs.push_back({column.name, column.data_type, old_state.committed_length(column.name)});
    }
    auto lengths = storage::write_batch_values(db.folder(), table, specs, plan.rows);
    if (!lengths) return fail(lengths.error());
    state.stored_rows += plan.rows.size();
    for (std::size_t c = 0; c < specs.size(); ++c) state.column_lengths[specs[c].name] = (*lengths)[c];
    hook(FlushPoint::kColumnsWritten, db, table);
  }

  // What costs time in proportion to the table is done before the locked steps below, so that UPDATE
  // and DELETE, which wait for the mark lock, and readers, which wait for the commit lock, wait only for
  // the short switch: the new state staged on disk, the hidden positions merged, the cached columns
  // extended and the key texts made.
  state.add_deleted(plan.delete_positions);
  state.flushed_through = std::max(state.flushed_through, plan.highest_id);
  state.next_serial = std::max(state.next_serial, serial_counter(*data));
  if (Status staged = state.stage(folder); !staged) return fail(staged.message());
  DeletedPositions hidden = stored.deleted;
  if (!plan.delete_positions.empty()) {
    auto merged = std::make_shared<storage::PositionSet>(*stored.deleted);  // shares the untouched blocks
    merged->insert(plan.delete_positions);
    hidden = std::move(merged);
  }
  std::vector<TableData::ColumnExtension> extensions =
      prepare_extensions(schema, *data, plan.rows, old_state, state);
  const std::optional<std::size_t> key = schema.primary_key_index();
  std::vector<std::string> keys;
  if (key) {
    keys.reserve(plan.live.size());
    for (const RowVersionPtr& version : plan.live) {
      keys.push_back(*key < version->values.size() ? version->values[*key].to_string() : std::string());
    }
  }

  // A running UPDATE or DELETE holds the mark lock for as long as it marks: the table waits for the next pass
  // rather than the pass (and every database after this one) waiting for a long statement. Short ones
  // (an UPDATE by key) hold it for microseconds and let the pass in within its wait.
  constexpr std::chrono::milliseconds kMarkLockWait{20};
  if (!db.mark_lock().try_lock_for(kMarkLockWait)) return false;
  std::unique_lock marks(db.mark_lock(), std::adopt_lock);
  // Rows of the prefix that a statement marked (while the files were written, or before the pass by a
  // transaction not settled then) are stored, and deleted for good.
  std::vector<std::pair<std::uint64_t, RowVersionPtr>> late_marks;
  for (std::size_t i = 0; i < plan.live.size(); ++i) {
    if (plan.live[i]->deleter() != 0) late_marks.emplace_back(base + i, plan.live[i]);
  }
  if (!late_marks.empty()) {
    // A late mark's statement has ended its marking (it held the mark lock shared until then), so its end
    // marker is in the log, but maybe only in the buffer: the state may record the deletion only once the
    // statement's tombstone, new version and end marker are durable, or a crash would lose the row.
    if (Status synced = db.wal().sync(); !synced) return fail(synced.message());
    std::vector<std::uint64_t> late_positions;
    for (const auto& [position, version] : late_marks) late_positions.push_back(position);
    state.add_deleted(late_positions);
    if (Status staged = state.stage(folder); !staged) return fail(staged.message());
  }
  // The switch to the new state: state.bin holds the old one until this rename. When only the folder sync
  // after it fails, state.bin is the new state: the table goes on from it (cutting the column files back to
  // the old lengths would leave a state that no start can load), and the database's log stays until a
  // later pass has synced the folder.
  bool renamed = false;
  const Status published = storage::TableState::publish_staged(folder, &renamed);
  if (!published && !renamed) return fail(published.message());
  if (!published) {
    (void)fail(published.message());
    unsynced_folders(passes).insert(folder);
  }
  hook(FlushPoint::kStateSaved, db, table);

  {
    std::unique_lock commit(db.commit_lock());
    db.memtable().with_write_lock([&](MemoryStore::Locked& store) {
      store.remove_prefix(table, prefix);
      for (const auto& [position, version] : late_marks) {
        store.mark_stored_row(table, position, version->values, version->deleter());
      }
    });
    for (TableData::ColumnExtension& extension : extensions) data->apply_extension(std::move(extension));
    StoredState& changed = data->stored(commit);
    changed.deleted = hidden;
    changed.state = std::move(state);
    changed.needs_save = false;
    if (key && !plan.live.empty()) {
      LockedIndex::Exclusive index = data->index->write();
      auto& map = index->map;
      for (std::size_t i = 0; i < plan.live.size(); ++i) {
        if (*key >= plan.live[i]->values.size()) continue;
        auto entry = map.find(keys[i]);
        if (entry == map.end()) continue;
        std::uint64_t& id = (*entry).second;  // the map's own slot; the key's text is made once
        if (id == plan.live[i]->id) id = base + i;
      }
    }
  }
  marks.unlock();
  hook(FlushPoint::kCommitted, db, table);
  return published.is_ok();
}

bool Flusher::sync_unsynced_folders(const PassLock& passes, const LoadedDatabase& db) {
  std::set<std::filesystem::path>& unsynced = unsynced_folders(passes);
  bool all_synced = true;
  for (auto it = unsynced.begin(); it != unsynced.end();) {
    const std::filesystem::path& folder = *it;
    const bool of_db = folder.parent_path() == db.folder();
    if (of_db && io::sync_dir(folder)) {
      it = unsynced.erase(it);
      continue;
    }
    if (of_db) all_synced = false;
    ++it;
  }
  return all_synced;
}

void Flusher::reset_log(LoadedDatabase& db, bool moved_something) {
  Wal::Locked log = db.wal().lock_idle();
  if (!log.failure().is_ok()) return;  // the log may lack what memory holds: it stays until a sync succeeds
  // Changes append under the log's mutex, so the memory store cannot gain a version while it is held.
  if (!db.memtable().has_pending()) {
    if (!moved_something) {
      auto size = io::file_size(db.wal().path());
      if (!size || *size == 0) return;
    }
    Status emptied = log.truncate();
    if (emptied) hook(FlushPoint::kLogReset, db, {});
    return;
  }
  auto size = io::file_size(db.wal().path());
  if (!size || *size <= options_.log_rewrite_bytes) return;
  std::vector<WalRecord> records = pending_log_records(log, db);
  Status rewritten = log.rewrite(records);
  if (rewritten) hook(FlushPoint::kLogReset, db, {});
}

}  // namespace vorn::sql
