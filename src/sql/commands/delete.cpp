#include "sql/commands/delete.hpp"

#include <utility>

#include "sql/commands/row_match.hpp"
#include "sql/engine/engine.hpp"
#include "sql/engine/loaded_database.hpp"

namespace vorn::sql {

namespace {

// Logs the tombstone, then marks the row.
Status delete_row(LoadedDatabase& db, Wal::Statement& statement, const std::string& table,
                  const MatchedRow& row, std::uint64_t txid) {
  Wal::Locked log = statement.lock();
  if (Status appended = log.append_tombstone(table, row.id, txid); !appended) {
    return Status::error("Critical: WAL Error: " + appended.message());
  }
  db.memtable().with_write_lock(
      [&](MemoryStore::Locked& store) { mark_matched_row(log, store, table, row, txid); });
  return Status::ok();
}

// The same, then holds the row's key back until the transaction ends. The index entry does not change, so
// the step needs the index's lock only to read it, and not even that for the row the key look-up found.
Status delete_keyed_row(TargetTable& target, Wal::Statement& statement, std::size_t key_column,
                        const MatchedRow& row, std::uint64_t txid, FreedKeys& freed_keys) {
  if (Status deleted = delete_row(target.db(), statement, target.table(), row, txid); !deleted)
    return deleted;
  if (key_column >= row.values().size()) return Status::ok();
  std::string key = row.values()[key_column].to_string();
  const std::shared_ptr<LockedIndex> index = target.index();
  if (target.key_id() == row.id) {
    freed_keys.add(index, std::move(key));
  } else {
    freed_keys.add_if_named(index, std::move(key), row.id);
  }
  return Status::ok();
}

}  // namespace

QueryResult execute_delete(Engine& engine, const std::optional<std::string>& current_db,
                           stmt::Delete&& statement, std::uint64_t txid, FreedKeys& freed_keys) {
  auto target = TargetTable::open(engine, current_db, statement.table, statement.condition, txid);
  if (!target) return QueryResult::message(target.error());
  TargetTable& table = **target;
  if (table.rows().empty()) return QueryResult::message("Query OK. 0 rows affected.");

  const std::optional<std::size_t> key_column = table.schema().primary_key_index();
  // The tombstones reach a replay all or none; the end marker is logged when this goes, before the answer
  // and before the target releases the mark lock.
  Wal::Statement logged(table.db().wal(), txid);
  std::uint64_t deleted = 0;
  for (const MatchedRow& row : table.rows()) {
    if (Status claimed = table.claim(row, txid); !claimed) return QueryResult::message(claimed.message());
    Status done = key_column ? delete_keyed_row(table, logged, *key_column, row, txid, freed_keys)
                             : delete_row(table.db(), logged, table.table(), row, txid);
    if (!done) return QueryResult::message(done.message());
    ++deleted;
  }
  return QueryResult::message("Query OK. " + std::to_string(deleted) + " rows deleted.");
}

}  // namespace vorn::sql
