#include "sql/commands/update.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "sql/commands/row_match.hpp"
#include "sql/engine/engine.hpp"
#include "sql/engine/key_reservation.hpp"
#include "sql/engine/loaded_database.hpp"
#include "sql/engine/serial_counter.hpp"
#include "sql/engine/value_coercion.hpp"

namespace vorn::sql {

namespace {

struct ColumnValue {
  std::size_t column;
  Value value;
};

// The SET list as schema positions and converted values, in statement order; a column named twice keeps its
// later value.
Result<std::vector<ColumnValue>> resolve_assignments(const TableSchema& schema,
                                                     const std::vector<Assignment>& assignments) {
  std::vector<ColumnValue> resolved;
  for (const Assignment& assignment : assignments) {
    if (!schema.column_index(assignment.column)) {
      return make_error("Error: Column '" + assignment.column + "' not found in table '" + schema.name +
                        "'.");
    }
  }
  for (auto it = assignments.begin(); it != assignments.end(); ++it) {
    const bool named_again = std::any_of(it + 1, assignments.end(),
                                         [&](const Assignment& later) { return later.column == it->column; });
    if (named_again) continue;
    const std::size_t column = *schema.column_index(it->column);
    const ColumnDef& def = schema.columns[column];
    Result<Value> converted = coerce_to_column(it->value, def.data_type);
    if (!converted)
      return make_error("Error: " + type_mismatch_text(def.name, def.data_type, it->value) + ".");
    resolved.push_back({column, std::move(converted).value()});
  }
  return resolved;
}

class RowUpdater {
 public:
  RowUpdater(TargetTable& target, std::vector<ColumnValue> assignments, std::uint64_t txid,
             FreedKeys& freed_keys)
      : target_(target),
        db_(target.db()),
        table_(target.table()),
        key_column_(target.schema().primary_key_index()),
        assignments_(std::move(assignments)),
        txid_(txid),
        freed_keys_(freed_keys),
        statement_(db_.wal(), txid) {}

  Status update(const MatchedRow& row) {
    if (Status claimed = target_.claim(row, txid_); !claimed) return claimed;
    std::vector<Value> values = row.values();
    values.resize(target_.schema().columns.size());  // a row logged for an older, narrower table
    for (const ColumnValue& assignment : assignments_) values[assignment.column] = assignment.value;
    if (!key_column_) return replace(row, std::move(values)).status();
    const std::vector<Value>& old_values = row.values();
    std::string old_key = *key_column_ < old_values.size() ? old_values[*key_column_].to_string() : "NULL";
    std::string new_key = values[*key_column_].to_string();
    if (new_key == old_key) return update_keeping_key(row, std::move(values), std::move(new_key));
    return update_moving_key(row, std::move(values), std::move(old_key), std::move(new_key));
  }

 private:
  // The key names the old version until the new one is in the memory store, then the new one. A view that
  // takes the key between the two meets the old version, marked by this running transaction, so it still
  // sees the old row; the index changes before the transaction ends, so no snapshot that counts the change
  // as done can meet the old name. The entry stays where it is, so the shared lock suffices to repoint it
  // (the row lock keeps every other writer of it away); only a missing entry needs the exclusive lock.
  Status update_keeping_key(const MatchedRow& row, std::vector<Value> values, std::string key) {
    Result<std::uint64_t> new_id = replace(row, std::move(values));
    if (!new_id) return new_id.status();
    const std::shared_ptr<LockedIndex> index = target_.index();
    if (index->read().repoint_entry(key, *new_id)) return Status::ok();
    LockedIndex::Exclusive held = index->write();
    held->map[std::move(key)] = *new_id;
    return Status::ok();
  }

  // The new key is taken before anything is logged, the old one is held back until the transaction ends.
  // A SERIAL key raises the counter past itself in the same step, as its replay would after a restart, so
  // no INSERT numbers the key meanwhile.
  Status update_moving_key(const MatchedRow& row, std::vector<Value> values, std::string old_key,
                           std::string new_key) {
    const std::shared_ptr<LockedIndex> index = target_.index();
    std::optional<KeyReservation> taken = [&] {
      LockedIndex::Exclusive held = index->write();
      std::optional<KeyReservation> reservation = KeyReservation::try_take(held, *index, new_key);
      if (reservation && target_.schema().columns[*key_column_].data_type == DataType::Serial)
        raise_serial_counter(values[*key_column_], held->next_row_id);
      return reservation;
    }();
    if (!taken) return Status::error("Error: Duplicate PK: " + new_key + ".");
    Result<std::uint64_t> new_id = replace(row, std::move(values));
    if (!new_id) return new_id.status();
    taken->publish(*new_id);
    freed_keys_.add_if_named(index, std::move(old_key), row.id);
    return Status::ok();
  }

  // Logs the new version and the old one's tombstone, then marks the old and adds the new version; gives the
  // new version's id.
  Result<std::uint64_t> replace(const MatchedRow& row, std::vector<Value> values) {
    Wal::Locked log = statement_.lock();
    Row version{log.next_row_id(), txid_, 0, std::move(values)};
    if (Status appended = log.append_replacement(table_, version, row.id); !appended) {
      return make_error("Critical: WAL Error: " + appended.message());
    }
    const std::uint64_t id = version.id;
    db_.memtable().with_write_lock([&](MemoryStore::Locked& store) {
      mark_matched_row(log, store, table_, row, txid_);
      store.insert(table_, std::move(version), txid_);
    });
    return id;
  }

  TargetTable& target_;
  LoadedDatabase& db_;
  const std::string& table_;
  const std::optional<std::size_t> key_column_;
  const std::vector<ColumnValue> assignments_;
  const std::uint64_t txid_;
  FreedKeys& freed_keys_;
  // The statement's records reach a replay all or none. Its end marker is logged when the updater goes:
  // before the answer and before the target releases the mark lock, so a flush pass that stores the marks
  // finds the end marker in the log.
  Wal::Statement statement_;
};

}  // namespace

QueryResult execute_update(Engine& engine, const std::optional<std::string>& current_db,
                           stmt::Update&& statement, std::uint64_t txid, FreedKeys& freed_keys) {
  auto target = TargetTable::open(engine, current_db, statement.table, statement.condition, txid);
  if (!target) return QueryResult::message(target.error());
  TargetTable& table = **target;
  if (table.rows().empty()) return QueryResult::message("Query OK. 0 rows affected.");
  auto assignments = resolve_assignments(table.schema(), statement.assignments);
  if (!assignments) return QueryResult::message(assignments.error());

  RowUpdater updater(table, std::move(assignments).value(), txid, freed_keys);
  std::uint64_t updated = 0;
  for (const MatchedRow& row : table.rows()) {
    if (Status done = updater.update(row); !done) return QueryResult::message(done.message());
    ++updated;
  }
  return QueryResult::message("Query OK. " + std::to_string(updated) + " rows updated.");
}

}  // namespace vorn::sql
