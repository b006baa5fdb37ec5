#include "sql/commands/insert.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "sql/commands/select.hpp"
#include "sql/engine/engine.hpp"
#include "sql/engine/key_reservation.hpp"
#include "sql/engine/loaded_database.hpp"
#include "sql/engine/serial_counter.hpp"
#include "sql/engine/value_coercion.hpp"

namespace vorn::sql {

namespace {

Value default_value(DataType type) {
  switch (type) {
    case DataType::Serial:
    case DataType::Int:
      return Value::make_int(0);
    case DataType::Float:
      return Value::make_float(0.0f);
    case DataType::Double:
      return Value::make_double(0.0);
    case DataType::Bool:
      return Value::make_bool(false);
    case DataType::Text:
      return Value::make_text("");
    case DataType::Timestamp:
      return Value::make_timestamp(current_utc_time());
    case DataType::UUID:
      return Value::null();
  }
  return Value::null();
}

// The rows of the statement, or the answer that ends it.
Result<std::vector<std::vector<Value>>> gather_rows(Engine& engine,
                                                    const std::optional<std::string>& current_db,
                                                    InsertSource&& source, std::uint64_t txid) {
  if (auto* values = std::get_if<insert_source::Values>(&source)) return std::move(values->rows);
  const stmt::Select& select = std::get<insert_source::Query>(source).select;
  const Snapshot snapshot = engine.txn().take_snapshot(txid);
  QueryResult answer = execute_select(engine, current_db, select, snapshot);
  if (answer.is_message()) return make_error("Subquery failed: " + answer.text());
  std::vector<std::vector<Value>> rows;
  for (Row& row : answer.as_table().rows) rows.push_back(std::move(row.values));
  return rows;
}

class RowInserter {
 public:
  RowInserter(Engine& engine, const MapShared& map, LoadedDatabase& db, const TableSchema& schema,
              std::vector<std::string> names, std::uint64_t txid, std::size_t rows)
      : engine_(engine),
        map_(map),
        db_(db),
        schema_(schema),
        names_(std::move(names)),
        key_column_(schema.primary_key_index()),
        txid_(txid),
        versions_(rows),
        statement_(db.wal(), txid) {
    // Each name's schema position; names that are no column are ignored.
    for (const std::string& name : names_) name_positions_.push_back(schema.column_index(name));
  }

  Status insert(std::vector<Value> given) {
    Result<std::vector<Value>> values = build_values(std::move(given));
    if (!values) return values.status();
    // Judged on the value as given: a Float 0.0 is a key like any other, converted and kept.
    const bool numbered = takes_next_serial((*values)[key_column_.value_or(0)]);
    if (Status converted = coerce_row(*values, schema_.columns); !converted) return converted;
    if (Status referenced = check_references(*values); !referenced) return referenced;
    return key_column_ ? add_keyed(std::move(values).value(), numbered)
                       : add(std::move(values).value()).status();
  }

 private:
  // The row in column order, built in one vector: given values moved into their columns, defaults in the
  // columns no value names.
  Result<std::vector<Value>> build_values(std::vector<Value> given) {
    const std::size_t width = schema_.columns.size();
    if (!names_.empty() && given.size() != names_.size()) {
      return make_error("Column count mismatch. Expected " + std::to_string(names_.size()) + ", got " +
                        std::to_string(given.size()));
    }
    std::vector<Value> values(width);
    filled_.assign(width, 0);
    if (names_.empty()) {
      for (std::size_t i = 0; i < width && i < given.size(); ++i) {
        values[i] = std::move(given[i]);
        filled_[i] = 1;
      }
    } else {
      for (std::size_t i = 0; i < given.size(); ++i) {
        if (!name_positions_[i]) continue;
        values[*name_positions_[i]] = std::move(given[i]);  // a later name wins
        filled_[*name_positions_[i]] = 1;
      }
    }
    for (std::size_t i = 0; i < width; ++i) {
      if (!filled_[i]) values[i] = default_value(schema_.columns[i].data_type);
    }
    return values;
  }

  Status check_references(const std::vector<Value>& values) const {
    for (std::size_t i = 0; i < schema_.columns.size(); ++i) {
      const ColumnDef& column = schema_.columns[i];
      if (!column.foreign || values[i].is_null()) continue;
      const ForeignKeyRef& ref = *column.foreign;
      const TableSchema* referenced = db_.tables(map_).get_table(ref.ref_table);
      if (referenced == nullptr) return Status::error("Ref table '" + ref.ref_table + "' not found");
      bool references_key = false;
      for (const ColumnDef& candidate : referenced->columns) {
        if (candidate.name == ref.ref_column && candidate.is_primary) {
          references_key = true;
          break;
        }
      }
      if (!references_key) return Status::error("FK must reference PK");
      const std::string key = values[i].to_string();
      const std::shared_ptr<LockedIndex> index = engine_.index_for(map_, db_, ref.ref_table);
      if (index->read()->map.count(key) == 0) {
        return Status::error("FK Violation: " + key + " -> " + ref.ref_table + "." + ref.ref_column);
      }
    }
    return Status::ok();
  }

  // A default SERIAL key (NULL or Int 0) takes the counter's next number.
  bool takes_next_serial(const Value& key) const {
    if (!key_column_ || schema_.columns[*key_column_].data_type != DataType::Serial) return false;
    return key.is_null() || (key.kind() == ValueKind::Int && key.as_int() == 0);
  }

  Status add_keyed(std::vector<Value> values, bool numbered) {
    Value& key_value = values[*key_column_];
    Status refused = Status::ok();
    std::optional<KeyReservation> key = take_key(key_value, numbered, refused);
    if (!refused) return refused;
    if (!key) return Status::error("Duplicate PK: " + key_value.to_string());
    Result<std::uint64_t> id = add(std::move(values));
    if (!id) return id.status();  // the reservation drops the key
    key->publish(*id);
    return Status::ok();
  }

  // The row's key, taken in the index; a numbered SERIAL key gets the counter's next number first, any
  // other raises the counter past itself. Nothing when the key is taken (or `refused` is set).
  std::optional<KeyReservation> take_key(Value& key_value, bool numbered, Status& refused) {
    LockedIndex* index = key_index();
    LockedIndex::Exclusive held = index->write();
    if (schema_.columns[*key_column_].data_type == DataType::Serial) {
      std::uint64_t& counter = held->next_row_id;
      if (numbered) {
        Result<Value> number = take_serial_number(counter, schema_.columns[*key_column_].name);
        if (!number) {
          refused = number.status();
          return std::nullopt;
        }
        key_value = std::move(number).value();
      } else {
        raise_serial_counter(key_value, counter);
      }
    }
    return KeyReservation::try_take(held, *index, key_value.to_string());
  }

  // The table's index, looked up once per statement: the map of loaded databases is held shared for the
  // whole statement, so the table and its data stay.
  LockedIndex* key_index() {
    if (!index_) index_ = engine_.index_for(map_, db_, schema_.name);
    return index_.get();
  }

  // Logs the row and adds it to the memory store in one step; gives its id.
  Result<std::uint64_t> add(std::vector<Value> values) {
    Wal::Locked log = statement_.lock();
    Row row{log.next_row_id(), txid_, 0, std::move(values)};
    if (Status appended = log.append(schema_.name, row); !appended) {
      return make_error("WAL error: " + appended.message());
    }
    const std::uint64_t id = row.id;
    db_.memtable().insert(schema_.name, versions_.make(id, txid_, std::move(row.values)));
    return id;
  }

  Engine& engine_;
  const MapShared& map_;
  LoadedDatabase& db_;
  const TableSchema& schema_;
  const std::vector<std::string> names_;
  std::vector<std::optional<std::size_t>> name_positions_;
  std::vector<char> filled_;  // build_values' marks, kept to spare an allocation per row
  std::shared_ptr<LockedIndex> index_;
  const std::optional<std::size_t> key_column_;
  const std::uint64_t txid_;
  VersionAllocator versions_;
  // The statement's rows reach a replay all or none; its end marker is logged when the inserter goes, before
  // the answer (rows inserted before a refused one stay, so they are ended too).
  Wal::Statement statement_;
};

}  // namespace

QueryResult execute_insert(Engine& engine, const std::optional<std::string>& current_db,
                           stmt::Insert&& statement, std::uint64_t txid) {
  if (!current_db) return QueryResult::message("No database selected.");
  // The sub-select takes the map of loaded databases itself, so it runs before this statement takes it.
  auto rows = gather_rows(engine, current_db, std::move(statement.source), txid);
  if (!rows) return QueryResult::message(rows.error());
  if (rows->empty()) return QueryResult::message("No rows to insert");

  const Engine::MapShared map = engine.lock_map_shared();
  std::shared_ptr<LoadedDatabase> db = engine.find_database(map, *current_db);
  if (!db) return QueryResult::message("DB not loaded");
  const TableSchema* schema = db->tables(map).get_table(statement.table);
  if (schema == nullptr) return QueryResult::message("Table '" + statement.table + "' does not exist");

  RowInserter inserter(engine, map, *db, *schema, std::move(statement.columns), txid, rows->size());
  std::uint64_t inserted = 0;
  for (std::vector<Value>& values : *rows) {
    if (Status added = inserter.insert(std::move(values)); !added)
      return QueryResult::message(added.message());
    ++inserted;
  }
  return QueryResult::message("Inserted " + std::to_string(inserted) + " rows");
}

}  // namespace vorn::sql
