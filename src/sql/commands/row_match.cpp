#include "sql/commands/row_match.hpp"

#include <utility>

#include "sql/engine/engine.hpp"
#include "sql/engine/loaded_database.hpp"
#include "storage/memory_store.hpp"
#include "storage/row_id_generator.hpp"

namespace vorn::sql {

namespace {

MatchedRow stored_match(const TableView& view, std::uint64_t position) {
  return MatchedRow{position, std::move(view.stored_row(position).values), nullptr};
}

}  // namespace

std::optional<std::vector<MatchedRow>> find_by_key(const TableView& view, const WhereClause& where,
                                                   const Snapshot& snapshot) {
  std::vector<MatchedRow> rows;
  if (!view.key_id()) return rows;
  const std::uint64_t id = *view.key_id();
  if (is_stored_position(id)) {
    if (!view.is_stored_visible(id, snapshot)) return std::nullopt;
    MatchedRow row = stored_match(view, id);
    if (where.matches_values(row.values())) rows.push_back(std::move(row));
    return rows;
  }
  RowVersionPtr version = view.key_version();
  if (!view.is_key_only()) {
    for (const RowVersionPtr& candidate : view.versions()) {
      if (candidate->id == id) {
        version = candidate;
        break;
      }
    }
  }
  if (!version || !snapshot.is_visible(*version)) return std::nullopt;
  if (where.matches_values(version->values)) rows.push_back(MatchedRow{id, {}, std::move(version)});
  return rows;
}

std::vector<MatchedRow> scan_matching_rows(const TableView& view, const WhereClause& where,
                                           const Snapshot& snapshot) {
  if (where.never()) return {};
  std::vector<MatchedRow> rows;
  const std::uint64_t stored = view.stored_rows();
  if (where.terms().size() == 1) {
    // The condition's column alone decides; whole rows are read only for the rows that pass.
    const WhereClause::Term& term = where.terms().front();
    const ColumnView cells = view.column(term.column);
    for (std::uint64_t p = 0; p < stored; ++p) {
      if (term.test.passes(cells.at(p)) && view.is_stored_visible(p, snapshot))
        rows.push_back(stored_match(view, p));
    }
  } else {
    for (std::uint64_t p = 0; p < stored; ++p) {
      if (view.is_stored_visible(p, snapshot)) rows.push_back(stored_match(view, p));
    }
  }
  for (const RowVersionPtr& version : view.versions()) {
    if (!TableView::is_row_version(*version) || !snapshot.is_visible(*version)) continue;
    if (where.matches_values(version->values)) rows.push_back(MatchedRow{version->id, {}, version});
  }
  return rows;
}

std::string row_lock_table(const LoadedDatabase& db, std::string_view table) {
  std::string name = db.name();
  name += '\0';
  name += table;
  return name;
}

TargetTable::TargetTable(Engine& engine) : engine_(engine), map_(engine.lock_map_shared()) {}

Result<std::unique_ptr<TargetTable>> TargetTable::open(Engine& engine,
                                                       const std::optional<std::string>& current_db,
                                                       const std::string& table,
                                                       const std::optional<Condition>& condition,
                                                       std::uint64_t txid) {
  if (!current_db) return make_error("Error: No database selected.");
  // Made first: it takes the map, which it holds for the whole statement.
  std::unique_ptr<TargetTable> target(new TargetTable(engine));
  std::shared_ptr<LoadedDatabase> db = engine.find_database(target->map_, *current_db);
  if (!db) return make_error("Error: Database '" + *current_db + "' not loaded.");
  const TableSchema* schema = db->tables(target->map_).get_table(table);
  if (schema == nullptr) return make_error("Error: Table '" + table + "' does not exist.");
  target->db_ = db;
  const std::span<const Condition> conditions(condition ? &*condition : nullptr, condition ? 1 : 0);
  const WhereClause where(conditions, *schema);
  target->mark_lock_ = std::shared_lock(db->mark_lock());
  // The snapshot comes before the view: a change that another statement makes after it is then either
  // missing from the view or unseen by the snapshot, and the old version it marked stays visible (and meets
  // its mark as a conflict). Taken after the view, a row replaced in between would be missed altogether: its
  // old version's mark seen, its new version not collected.
  const Snapshot snapshot = engine.txn().take_snapshot(txid);
  if (std::optional<std::string> key = where.key_lookup(*schema)) {
    // A key-only view first: one look-up instead of the table's whole pending list.
    ViewOptions options;
    options.key = std::move(key);
    options.key_only = true;
    Result<TableView> keyed = engine.open_view(target->map_, *db, table, options);
    if (!keyed) return make_error("Error: Table '" + table + "' does not exist.");
    if (auto by_key = find_by_key(*keyed, where, snapshot)) {
      target->view_.emplace(std::move(*keyed));
      target->rows_ = std::move(*by_key);
      return target;
    }
    // The snapshot does not see the version the index names (a transaction still running replaced the
    // row): the scan of a full view finds the version it sees, and meets that version's row lock.
  }
  Result<TableView> view = engine.open_view(target->map_, *db, table);
  if (!view) return make_error("Error: Table '" + table + "' does not exist.");
  target->view_.emplace(std::move(*view));
  target->rows_ = scan_matching_rows(*target->view_, where, snapshot);
  return target;
}

std::shared_ptr<LockedIndex> TargetTable::index() { return engine_.index_for(map_, *db_, table()); }

Status TargetTable::claim(const MatchedRow& row, std::uint64_t txid) {
  const auto locked = [&] {
    return Status::error("Error: Row " + std::to_string(row.id) + " is locked by another transaction.");
  };
  if (!engine_.txn().lock_row(row_lock_table(*db_, table()), row.id, txid)) return locked();
  if (row.version) {
    const std::uint64_t mark = row.version->deleter();
    return mark == 0 || mark == txid ? Status::ok() : locked();
  }
  // Marked copies of stored rows are born marked, so asking to mark the copy changes nothing: it only tells
  // whether one exists and whose mark it carries.
  MarkResult copy = db_->memtable().mark_deleted(table(), row.id, txid);
  return copy == MarkResult::kMarkedByOther ? locked() : Status::ok();
}

void mark_matched_row(const Wal::Locked&, MemoryStore::Locked& store, const std::string& table,
                      const MatchedRow& row, std::uint64_t txid) {
  if (row.version) {
    (void)store.mark_deleted(table, row.id, txid);
  } else {
    (void)store.mark_stored_row(table, row.id, row.stored_values, txid);
  }
}

}  // namespace vorn::sql
