#include "sql/engine/database_loader.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "sql/engine/serial_counter.hpp"
#include "sql/engine/table_view.hpp"
#include "sql/engine/value_coercion.hpp"
#include "storage/column_file.hpp"
#include "storage/file_io.hpp"
#include "storage/row_id_generator.hpp"
#include "storage/table_state.hpp"

namespace vorn::sql {

namespace fs = std::filesystem;

namespace {

// The whole blocks of a column file. A read error throws: it must not pass for a file that ends early (the
// rebuilt state would then cut the stored rows off).
storage::ColumnValues read_whole_blocks(const fs::path& file, DataType type) {
  if (!io::exists(file)) return {};
  Result<std::string> bytes = io::read_file(file);
  if (!bytes) throw std::runtime_error(bytes.error());
  return storage::decode_column_bytes(*bytes, type);
}

// Rebuilds a lost state from the column files: the rows that every column holds in whole blocks, each
// column's committed length cut at the block that ends there.
storage::TableState recover_state(const fs::path& table_folder, const TableSchema& schema) {
  storage::TableState state;
  std::vector<storage::ColumnValues> columns;
  std::uint64_t rows = schema.columns.empty() ? 0 : std::numeric_limits<std::uint64_t>::max();
  for (const ColumnDef& column : schema.columns) {
    columns.push_back(
        read_whole_blocks(storage::column_file_path(table_folder, column.name), column.data_type));
    rows = std::min<std::uint64_t>(rows, columns.back().values.size());
  }
  // The shortest column decides; every column is cut at a block that ends exactly at that row count, so the
  // count may have to come down until one such block exists in each.
  auto block_at_or_below = [](const storage::ColumnValues& column, std::uint64_t limit) {
    storage::BlockEnd found;
    for (const storage::BlockEnd& block : column.blocks) {
      if (block.values > limit) break;
      found = block;
    }
    return found;
  };
  for (bool lowered = true; lowered;) {
    lowered = false;
    for (const storage::ColumnValues& column : columns) {
      std::uint64_t kept = block_at_or_below(column, rows).values;
      if (kept < rows) rows = kept, lowered = true;
    }
  }
  for (std::size_t c = 0; c < schema.columns.size(); ++c) {
    state.column_lengths[schema.columns[c].name] = block_at_or_below(columns[c], rows).end;
  }
  state.stored_rows = rows;
  return state;
}

void open_table(const LoadingDatabase& loading, LoadedDatabase& db, const TableSchema& schema) {
  const fs::path folder = storage::table_folder_path(db.folder(), schema.name);
  storage::LoadedTableState loaded = storage::load_table_state(folder);
  // A state that could not be read is not damage: the database is not loaded rather than loaded from a
  // state rebuilt around it.
  if (loaded.failed()) throw std::runtime_error(loaded.error);
  StoredState& data = db.table_data(schema.name)->stored(loading);
  if (loaded.origin == storage::TableStateOrigin::SetAside) {
    data.state = recover_state(folder, schema);
    data.needs_save = true;
    std::fprintf(stderr, "WARNING: table %s/%s: state rebuilt from its column files (%llu rows)\n",
                 db.name().c_str(), schema.name.c_str(),
                 static_cast<unsigned long long>(data.state.stored_rows));
  } else {
    data.state = std::move(loaded.state);
  }
  data.deleted = std::make_shared<const storage::PositionSet>(data.state.deleted_positions);
}

// A block that is not committed is a torn or unfinished append; with a recovered state this cuts the longer
// columns back to the rows every column holds. Run once the load can no longer fail, so a failed load
// leaves every file as it was.
void cut_uncommitted_tails(LoadedDatabase& db, const TableSchema& schema, const StoredState& data) {
  const fs::path folder = storage::table_folder_path(db.folder(), schema.name);
  for (const ColumnDef& column : schema.columns) {
    Status cut = storage::cut_back_column_file(storage::column_file_path(folder, column.name),
                                               data.state.committed_length(column.name));
    if (!cut) std::fprintf(stderr, "WARNING: %s\n", cut.message().c_str());
  }
}

// Replayed versions of one table, in log order, before they enter the memory store.
struct ReplayedTable {
  const TableSchema* schema = nullptr;
  TableData* data = nullptr;
  StoredState* stored = nullptr;  // data's, through the loader's LoadingDatabase
  std::optional<std::size_t> key_column;
  bool serial = false;
  std::uint64_t counter = 1;
  std::vector<Row> rows;
  // The id each of rows was logged with (rows[i].id becomes 0 when a tombstone drops it). Ids come from one
  // generator under the log's mutex, so they increase in log order and a lookup is a binary search; should
  // one ever arrive out of order, by_id takes over.
  std::vector<std::uint64_t> ids;
  bool ids_increase = true;
  std::unordered_map<std::uint64_t, std::size_t> by_id;  // id -> index into rows, once !ids_increase

  // The index into rows of the version logged with `id`, or nullopt.
  std::optional<std::size_t> find(std::uint64_t id) const {
    if (!ids_increase) {
      auto entry = by_id.find(id);
      return entry == by_id.end() ? std::nullopt : std::optional<std::size_t>(entry->second);
    }
    auto entry = std::lower_bound(ids.begin(), ids.end(), id);
    if (entry == ids.end() || *entry != id) return std::nullopt;
    return static_cast<std::size_t>(entry - ids.begin());
  }
  void add(Row row) {
    if (ids_increase && !ids.empty() && row.id < ids.back()) {
      ids_increase = false;
      by_id.reserve(ids.size() + 1);
      for (std::size_t i = 0; i < ids.size(); ++i) by_id.emplace(ids[i], i);
    }
    if (!ids_increase) by_id.emplace(row.id, rows.size());
    ids.push_back(row.id);
    rows.push_back(std::move(row));
  }
  std::vector<std::uint64_t> deleted;  // stored positions deleted by tombstones
  std::vector<Row> logged;             // the log's records of the table, in log order, not yet applied
  std::uint64_t stored_counter = 1;    // one past the largest stored SERIAL key
};

// fn(position, cells, i) for every cached cell of the key column's stored rows, chunk by chunk.
template <typename Fn>
void for_each_stored_cell(const TableView& view, std::size_t key_column, Fn&& fn) {
  const ColumnView column = view.column(key_column);
  const ColumnChunks* list = column.chunks();
  if (list == nullptr) return;
  for (std::size_t k = 0; k < list->chunks().size(); ++k) {
    const storage::ColumnCells& cells = *list->chunks()[k];
    const std::uint64_t start = list->starts()[k];
    if (start >= column.size()) break;
    fn(start, cells, std::min<std::uint64_t>(cells.size(), column.size() - start));
  }
}

bool holds_ints(const storage::ColumnCells& cells) {
  return cells.type() == DataType::Int || cells.type() == DataType::Serial;
}

// The largest SERIAL key among the stored rows, plus one.
std::uint64_t counter_after_stored_keys(const TableView& view, std::size_t key_column) {
  std::uint64_t counter = 1;
  auto raise = [&](std::int64_t key) {
    if (key >= 0) counter = std::max(counter, static_cast<std::uint64_t>(key) + 1);
  };
  for_each_stored_cell(view, key_column,
                       [&](std::uint64_t, const storage::ColumnCells& cells, std::size_t n) {
                         for (std::size_t i = 0; i < n; ++i) {
                           if (cells.is_null(i)) continue;
                           if (holds_ints(cells)) {
                             raise(cells.ints()[i]);
                           } else if (Value value = cells.value(i); value.kind() == ValueKind::Int) {
                             raise(value.as_int());
                           }
                         }
                       });
  return counter;
}

// The stored rows' keys, without the deleted positions; integer cells go in as integers.
void index_stored_cells(const TableView& view, std::size_t key_column, const storage::PositionSet& deleted,
                        storage::KeyMap& map) {
  for_each_stored_cell(view, key_column,
                       [&](std::uint64_t start, const storage::ColumnCells& cells, std::size_t n) {
                         const bool ints = holds_ints(cells);
                         constexpr std::size_t kAhead = 16;
                         for (std::size_t i = 0; i < n; ++i) {
                           if (ints && i + kAhead < n) map.prefetch_integer(cells.ints()[i + kAhead]);
                           const std::uint64_t position = start + i;
                           if (deleted.contains(position)) continue;
                           if (ints && !cells.is_null(i)) {
                             map.assign_integer(cells.ints()[i], position);
                           } else {
                             map[cells.value(i).to_string()] = position;
                           }
                         }
                       });
}

// The stored rows that no deleted position hides: what the index of the stored keys holds at most (after
// many UPDATEs most stored positions are old versions).
std::size_t live_stored_rows(const TableView& view, const storage::PositionSet& deleted) {
  return view.stored_rows() - deleted.count_below(view.stored_rows());
}

// The replay's first step, on the replaying thread: a row record that the stored rows already hold is
// skipped and every other one converted to the table's current schema (one that cannot be converted is
// dropped); what is left waits in log order for apply_logged.
void take_logged(ReplayedTable& table, Row row) {
  if (row.deleted_by == 0) {
    const storage::TableState& state = table.stored->state;
    if (row.id <= state.flushed_through || is_stored_position(row.id)) return;
    if (!coerce_row(row.values, table.schema->columns)) return;
  }
  table.logged.push_back(std::move(row));
}

// The second step, once the stored keys are known (the SERIAL counter starts from them).
void apply_logged(ReplayedTable& table, Row row) {
  if (row.deleted_by != 0) {
    if (is_stored_position(row.id)) {
      if (row.id < table.stored->state.stored_rows) table.deleted.push_back(row.id);
    } else if (auto index = table.find(row.id)) {
      table.rows[*index].id = 0;
    }
    return;
  }
  if (table.serial) raise_serial_counter(row.values[*table.key_column], table.counter);
  row.created_by = 0;
  if (table.find(row.id)) return;  // a repeated record of one version
  table.add(std::move(row));
}

// The stored rows' part of a table's index and SERIAL counter, from the key column's cells. Runs beside the
// replay (it reads only the table's state and column files); the deleted positions are the table state's.
void index_stored_keys(const LoadingDatabase& loading, LoadedDatabase& db, ReplayedTable& table) {
  storage::PrimaryIndex& index = table.data->index->loading(loading);
  index.path = storage::table_folder_path(db.folder(), table.schema->name) / "primary.idx";
  index.map.clear();
  if (!table.key_column || table.stored->state.stored_rows == 0) return;
  auto view = TableView::open(loading, db, table.schema->name);
  if (!view) return;
  if (table.serial) table.stored_counter = counter_after_stored_keys(*view, *table.key_column);
  index.map.reserve(live_stored_rows(*view, *table.stored->deleted));
  index_stored_cells(*view, *table.key_column, *table.stored->deleted, index.map);
}

// Completes the index once the log is applied: stored positions deleted by replayed tombstones leave it (by
// indexing the stored keys again without them, so a key that another stored row also holds ends exactly as
// a rebuild from scratch leaves it), then the replayed rows go in.
void finish_index(const LoadingDatabase& loading, LoadedDatabase& db, ReplayedTable& table) {
  storage::PrimaryIndex& index = table.data->index->loading(loading);
  index.next_row_id = table.counter;
  if (!table.key_column) return;
  if (!table.deleted.empty() && table.stored->state.stored_rows > 0) {
    index.map.clear();
    if (auto view = TableView::open(loading, db, table.schema->name)) {
      index.map.reserve(live_stored_rows(*view, *table.stored->deleted) + table.rows.size());
      index_stored_cells(*view, *table.key_column, *table.stored->deleted, index.map);
    }
  } else {
    index.map.reserve(index.map.size() + table.rows.size());
  }
  for (const Row& row : table.rows) {
    if (row.id != 0) index.map[row.values[*table.key_column].to_string()] = row.id;
  }
}

// The stored keys of every table, indexed on a thread of their own while the caller replays the log; join()
// waits and hands on what the thread threw (a column file that cannot be read). Without a thread (none can
// be started) the work runs inside join().
class StoredKeyIndexer {
 public:
  StoredKeyIndexer(const LoadingDatabase& loading, LoadedDatabase& db,
                   std::map<std::string, ReplayedTable, std::less<>>& tables)
      : loading_(loading), db_(db), tables_(tables) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
    }
  }
  ~StoredKeyIndexer() {
    if (thread_.joinable()) thread_.join();
  }
  StoredKeyIndexer(const StoredKeyIndexer&) = delete;
  StoredKeyIndexer& operator=(const StoredKeyIndexer&) = delete;

  void join() {
    if (thread_.joinable())
      thread_.join();
    else
      run();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void run() {
    try {
      for (auto& [name, table] : tables_) index_stored_keys(loading_, db_, table);
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  const LoadingDatabase& loading_;
  LoadedDatabase& db_;
  std::map<std::string, ReplayedTable, std::less<>>& tables_;
  std::exception_ptr error_;
  std::thread thread_;
};

std::shared_ptr<LoadedDatabase> load_or_throw(const LoadingDatabase& loading, const fs::path& folder) {
  auto db = std::make_shared<LoadedDatabase>(folder.filename().string(), folder);
  // An empty catalog in place of one that could not be read would hide every table, and the replay would
  // drop their pending changes.
  if (const std::optional<std::string>& error = db->tables(loading).read_error())
    throw std::runtime_error(*error);
  std::map<std::string, ReplayedTable, std::less<>> tables;
  std::uint64_t highest_id = 0;
  for (const auto& [name, schema] : db->tables(loading).tables()) {
    open_table(loading, *db, schema);
    ReplayedTable& table = tables[name];
    table.schema = &schema;
    table.data = db->table_data(name).get();
    table.stored = &table.data->stored(loading);
    table.key_column = schema.primary_key_index();
    table.serial = table.key_column && schema.columns[*table.key_column].data_type == DataType::Serial;
    highest_id = std::max(highest_id, table.stored->state.flushed_through);
  }
  db->wal().row_ids().raise_above(highest_id);
  // Reading and indexing the stored keys (a large table's key column) and replaying the log need nothing
  // of each other: they run side by side, and the log's records are applied once both are done.
  StoredKeyIndexer stored_keys(loading, *db, tables);
  auto last = tables.end();
  const WalReplayStats replayed = db->wal().replay([&](std::string table_name, Row row) {
    // Records of one table come in runs: the last table's entry is tried first.
    if (last == tables.end() || last->first != table_name) last = tables.find(table_name);
    if (last != tables.end()) take_logged(last->second, std::move(row));
  });
  stored_keys.join();
  // A log read only in part would load the database without its later changes, and the next flush pass
  // would empty the log that still holds them.
  if (!replayed.read_status) throw std::runtime_error(replayed.read_status.message());
  for (auto& [name, table] : tables) {
    StoredState& data = *table.stored;
    table.counter = std::max({data.state.next_serial, std::uint64_t{1}, table.stored_counter});
    table.rows.reserve(table.logged.size());  // room made once: no regrowth into fresh pages
    table.ids.reserve(table.logged.size());
    for (Row& row : table.logged) apply_logged(table, std::move(row));
    std::vector<Row>().swap(table.logged);
    if (!table.deleted.empty()) {
      data.state.add_deleted(table.deleted);
      data.deleted = std::make_shared<const storage::PositionSet>(data.state.deleted_positions);
      data.needs_save = true;
    }
    if (table.counter > data.state.next_serial) data.needs_save = true;
    finish_index(loading, *db, table);
    for (Row& row : table.rows) {
      if (row.id != 0) db->memtable().insert(name, std::move(row), 0);
    }
  }
  for (const auto& [name, table] : tables) cut_uncommitted_tails(*db, *table.schema, *table.stored);
  return db;
}

}  // namespace

Result<std::shared_ptr<LoadedDatabase>> load_database_folder(const FolderClaim& claim,
                                                             const fs::path& folder) {
  assert(claim.name() == folder.filename().string());
  (void)claim;
  const LoadingDatabase loading;
  try {
    return load_or_throw(loading, folder);
  } catch (const std::exception& e) {
    return make_error("Database '" + folder.filename().string() + "' could not be loaded: " + e.what());
  }
}

}  // namespace vorn::sql
