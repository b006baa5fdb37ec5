#include "sql/commands/select.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>
#include <stdexcept>

#include "sql/commands/aggregate.hpp"
#include "sql/commands/answer_meter.hpp"
#include "sql/commands/where_clause.hpp"
#include "sql/engine/engine.hpp"
#include "sql/engine/table_view.hpp"
#include "storage/worker_pool.hpp"

namespace vorn::sql {

namespace {

// fn(position) for every stored position below column.size() whose cell passes `test`, in order. The
// typed cells are tested in place: numbers against a numeric literal and texts without making a Value.
template <typename Fn>
void for_each_passing(const ColumnView& column, const TermTest& test, Fn&& fn) {
  const ColumnChunks* list = column.chunks();
  if (list == nullptr) return;
  const bool null_passes = test.passes(Value());
  const std::optional<double> literal_number = test.numeric_literal();
  const bool numeric = literal_number.has_value();
  const double y = literal_number.value_or(0.0);
  constexpr double kEpsilon = TermTest::kEpsilon;
  for (std::size_t k = 0; k < list->chunks().size(); ++k) {
    const storage::ColumnCells& cells = *list->chunks()[k];
    const std::uint64_t start = list->starts()[k];
    if (start >= column.size()) return;
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(cells.size(), column.size() - start));
    auto each = [&](auto&& passes) {
      if (!cells.has_nulls()) {
        for (std::size_t i = 0; i < n; ++i) {
          if (passes(i)) fn(start + i);
        }
        return;
      }
      for (std::size_t i = 0; i < n; ++i) {
        if (cells.is_null(i) ? null_passes : passes(i)) fn(start + i);
      }
    };
    // The operator is chosen once per chunk, so the loop over the numbers holds no switch.
    auto each_number = [&](auto numbers) {
      auto at = [&](std::size_t i) { return static_cast<double>(numbers[i]); };
      switch (test.op()) {
        case CompareOp::Equal:
          return each([&](std::size_t i) { return std::fabs(at(i) - y) < kEpsilon; });
        case CompareOp::NotEqual:
          return each([&](std::size_t i) { return std::fabs(at(i) - y) > kEpsilon; });
        case CompareOp::Less:
          return each([&](std::size_t i) { return at(i) < y; });
        case CompareOp::Greater:
          return each([&](std::size_t i) { return at(i) > y; });
        case CompareOp::LessOrEqual:
          return each([&](std::size_t i) { return at(i) <= y; });
        default:
          return each([&](std::size_t i) { return at(i) >= y; });
      }
    };
    switch (cells.type()) {
      case DataType::Serial:
      case DataType::Int:
        if (numeric) {
          each_number(cells.ints());
          continue;
        }
        break;
      case DataType::Float:
        if (numeric) {
          each_number(cells.floats());
          continue;
        }
        break;
      case DataType::Double:
        if (numeric) {
          each_number(cells.doubles());
          continue;
        }
        break;
      case DataType::Text:
        each([&](std::size_t i) { return test.passes_text(cells.text(i)); });
        continue;
      default:
        break;
    }
    each([&](std::size_t i) { return test.passes(cells.value(i)); });
  }
}

// The needed columns: the select items (a column of that name, else the column inside an item's
// parentheses), the conditions' columns and the ORDER BY column.
std::vector<bool> needed_columns(const stmt::Select& select, const TableSchema& schema) {
  std::vector<bool> needed(schema.columns.size(), false);
  if (select.columns.size() == 1 && select.columns.front() == "*") {
    needed.assign(schema.columns.size(), true);
    return needed;
  }
  auto need = [&](std::string_view name) {
    if (auto index = schema.column_index(name)) needed[*index] = true;
  };
  for (const std::string& item : select.columns) {
    if (auto index = schema.column_index(item)) {
      needed[*index] = true;
    } else if (auto call = parse_aggregate_call(item)) {
      need(call->argument);
    }
  }
  for (const Condition& condition : select.conditions) need(condition.column);
  if (select.order_by) need(select.order_by->column);
  return needed;
}

// Stored positions for the point path: the key's stored row, and every stored row that a version this
// snapshot cannot see yet marked (its key may have moved to a newer version meanwhile).
std::vector<std::uint64_t> point_candidates(const TableView& view, const Snapshot& snapshot) {
  std::vector<std::uint64_t> positions;
  if (auto id = view.key_id(); id && is_stored_position(*id) && *id < view.stored_rows())
    positions.push_back(*id);
  for (const auto& [position, mark] : view.marks()) {
    if (snapshot.is_visible(0, mark)) positions.push_back(position);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  std::erase_if(positions, [&](std::uint64_t p) { return !view.is_stored_visible(p, snapshot); });
  return positions;
}

// Whether a key-only view answers a point SELECT alone: when the snapshot sees the version the index names,
// that version is the key's only visible one (keys are unique). With no entry, or an entry naming a version
// that a transaction still running made, the key may live on in an older version that the index no longer
// names (a row deleted or its key moved by that transaction): only a full view finds it.
bool key_view_answers(const TableView& view, const Snapshot& snapshot) {
  if (!view.key_id()) return false;
  const std::uint64_t id = *view.key_id();
  if (is_stored_position(id)) return view.is_stored_visible(id, snapshot);
  return view.key_version() && snapshot.is_visible(*view.key_version());
}

// Keeps the K best candidates for the ORDER BY (ties go to the lower position, so the answer equals that of
// a full sort), in position order.
void narrow_to_top_k(std::vector<std::uint64_t>& candidates, const ColumnView& column, bool ascending,
                     std::uint64_t k) {
  auto better = [&](std::uint64_t a, std::uint64_t b) {
    std::weak_ordering order = compare_values(column.at(a), column.at(b));
    if (order != 0) return ascending ? order < 0 : order > 0;
    return a < b;
  };
  std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(k), candidates.end(),
                   better);
  candidates.resize(k);
  std::sort(candidates.begin(), candidates.end());
}

class SelectRun {
 public:
  // by_key: the view was opened with the key of where.key_lookup(), whose stored row and pending version
  // are then the only candidates. With a limit, the answer's size is counted as its rows are kept.
  SelectRun(Engine& engine, const stmt::Select& select, const WhereClause& where, bool by_key,
            const TableView& view, const Snapshot& snapshot, const AnswerLimit* limit)
      : engine_(engine),
        select_(select),
        where_(where),
        by_key_(by_key),
        schema_(view.schema()),
        view_(view),
        snapshot_(snapshot),
        limit_(limit),
        needed_(needed_columns(select, schema_)),
        order_column_(select.order_by ? schema_.column_index(select.order_by->column) : std::nullopt) {}

  QueryResult run() {
    columns_.resize(schema_.columns.size());
    if (is_aggregate_select(select_.columns)) return run_aggregate();
    std::vector<std::string> headers = answer_headers();
    // A point SELECT answers one row at most (keys are unique in a snapshot), built anyway: the encoder's own
    // limit answers for it, and the hot path counts nothing.
    std::optional<AnswerMeter> meter;
    if (limit_ != nullptr && !by_key_) meter.emplace(*limit_, headers, select_.columns, schema_);
    std::vector<Row> rows;
    const bool fits = collect_rows(rows, meter && kept_as_collected() ? &*meter : nullptr);
    engine_.for_test_rows_collected(rows.size());
    if (!fits) return too_large();
    order(rows);
    cut(rows);
    if (meter && !kept_as_collected()) {
      for (const Row& row : rows) {
        if (!meter->add(row)) return too_large();
      }
    }
    return project(std::move(headers), std::move(rows));
  }

 private:
  // Whether the rows the answer keeps are known as they are collected: without a sort (the answer keeps
  // them in collection order, cut by OFFSET and LIMIT) or with a sort that keeps them all. A sort with
  // OFFSET or LIMIT must see every row first: only the rows it keeps count.
  bool kept_as_collected() const {
    return !order_column_ || (!select_.limit && select_.offset.value_or(0) == 0);
  }
  QueryResult too_large() const { return QueryResult::message(std::string(limit_->too_large)); }
  // For kept_as_collected(): whether the row collected as number `index` is in the answer.
  bool kept(std::uint64_t index) const {
    const std::uint64_t offset = select_.offset.value_or(0);
    return index >= offset && (!select_.limit || index - offset < *select_.limit);
  }

  // Visible stored candidates in position order, by the cheapest path.
  std::vector<std::uint64_t> stored_candidates(bool& where_already_tested) {
    std::vector<std::uint64_t> positions;
    where_already_tested = visit_stored_candidates([&](std::uint64_t p) { positions.push_back(p); },
                                                   [&](std::uint64_t rows) { positions.reserve(rows); });
    return positions;
  }

  // The scan path of visit_stored_candidates tests a WHERE of one term itself.
  bool where_tested_whole() const { return !where_.never() && where_.terms().size() == 1 && !by_key_; }

  // fn(position) for the visible stored candidates in position order, by the cheapest path; gives whether
  // they passed the whole WHERE already. reserve(n) hears of a path that visits about n positions.
  template <typename Fn, typename Reserve>
  bool visit_stored_candidates(Fn&& fn, Reserve&& reserve) {
    if (where_.never()) return false;
    if (by_key_) {
      for (std::uint64_t p : point_candidates(view_, snapshot_)) fn(p);
      return false;
    }
    const bool hidden = view_.has_hidden_rows();
    TableView::StoredVisibility visibility(view_, snapshot_);
    if (where_.required_terms().empty()) {
      reserve(view_.stored_rows());
      for (std::uint64_t p = 0; p < view_.stored_rows(); ++p) {
        if (!hidden || visibility.visible(p)) fn(p);
      }
      return false;
    }
    // A term every passing row satisfies narrows the rows to test without changing the answer.
    const WhereClause::Term& first = where_.terms()[where_.required_terms().front()];
    for_each_passing(column(first.column), first.test, [&](std::uint64_t p) {
      if (!hidden || visibility.visible(p)) fn(p);
    });
    return where_tested_whole();
  }

  // Fetches the needed columns not fetched yet side by side: a column that is not cached yet is read and
  // deciphered whole, and after a start a point SELECT * meets every column so.
  void fetch_needed_columns() const {
    std::vector<std::size_t> missing;
    for (std::size_t c = 0; c < needed_.size(); ++c) {
      if (needed_[c] && !columns_[c] && !view_.column_in_memory(c)) missing.push_back(c);
    }
    if (missing.size() < 2) return;
    std::vector<std::optional<ColumnView>> fetched(missing.size());
    std::vector<std::string> errors(missing.size());
    storage::WorkerPool::shared().parallel_for(missing.size(), [&](std::size_t i) {
      try {
        fetched[i] = view_.column(missing[i]);
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
    for (std::size_t i = 0; i < missing.size(); ++i) {
      if (!errors[i].empty()) throw std::runtime_error(errors[i]);
      columns_[missing[i]] = std::move(fetched[i]);
    }
  }

  // The view's column, fetched once per statement.
  const ColumnView& column(std::size_t c) const {
    if (!columns_[c]) columns_[c] = view_.column(c);
    return *columns_[c];
  }

  // Cursors over the stored columns for positions in increasing order.
  class StoredCells {
   public:
    explicit StoredCells(const SelectRun& run) : run_(run), cursors_(run.schema_.columns.size()) {}
    Value at(std::size_t c, std::uint64_t position) { return cursor(c).at(position); }
    ColumnChunks::Cursor& cursor(std::size_t c) {
      if (!cursors_[c]) cursors_[c].emplace(run_.column(c).cursor());
      return *cursors_[c];
    }

   private:
    const SelectRun& run_;
    std::vector<std::optional<ColumnChunks::Cursor>> cursors_;
  };

  bool stored_matches(StoredCells& cells, std::uint64_t position) const {
    return where_.matches([&](std::size_t c) { return cells.at(c, position); });
  }
  Row stored_row(StoredCells& cells, std::uint64_t position) const {
    Row row;
    row.id = position;
    row.values.resize(schema_.columns.size());
    for (std::size_t c = 0; c < schema_.columns.size(); ++c) {
      if (needed_[c]) row.values[c] = cells.at(c, position);
    }
    return row;
  }
  bool version_matches(const RowVersion& version) const { return where_.matches_values(version.values); }
  template <typename Fn>
  void for_each_visible_version(Fn&& fn) const {
    if (where_.never()) return;
    for (const RowVersionPtr& version : view_.versions()) {
      if (TableView::is_row_version(*version) && snapshot_.is_visible(*version) &&
          version_matches(*version)) {
        fn(*version);
      }
    }
    // A key-only view holds no list, only the pending version its key names.
    if (const RowVersionPtr& keyed = view_.key_version();
        keyed && snapshot_.is_visible(*keyed) && version_matches(*keyed)) {
      fn(*keyed);
    }
  }

  QueryResult run_aggregate() {
    auto made = Aggregator::make(select_.columns.front(), schema_);
    if (auto* refusal = std::get_if<QueryResult>(&made)) return std::move(*refusal);
    Aggregator& aggregator = std::get<Aggregator>(made);
    const std::optional<std::size_t> column = aggregator.column();
    if (where_.empty() && !column) {
      aggregator.add_rows(view_.visible_stored_count(snapshot_));  // COUNT(*) without visiting the rows
    } else {
      // Each candidate goes straight to the aggregate: no list of positions is made.
      StoredCells cells(*this);
      std::optional<ColumnChunks::Cursor> values;
      if (column && view_.stored_rows() > 0) values.emplace(this->column(*column).cursor());
      const bool tested = where_tested_whole();
      auto add = [&](std::uint64_t p) {
        if (column) {
          add_stored_cell(aggregator, *values, p);
        } else {
          aggregator.add(nullptr);
        }
      };
      visit_stored_candidates(
          [&](std::uint64_t p) {
            if (tested || stored_matches(cells, p)) add(p);
          },
          [](std::uint64_t) {});
    }
    for_each_visible_version([&](const RowVersion& version) {
      aggregator.add(column && *column < version.values.size() ? &version.values[*column] : nullptr);
    });
    return aggregator.result();
  }

  // aggregator.add() of the stored cell, numbers read in place.
  static void add_stored_cell(Aggregator& aggregator, ColumnChunks::Cursor& cursor, std::uint64_t position) {
    std::size_t i = 0;
    const storage::ColumnCells& cells = cursor.locate(position, &i);
    if (!cells.is_null(i)) {
      switch (cells.type()) {
        case DataType::Serial:
        case DataType::Int:
          return aggregator.add_number(cells.ints()[i]);
        case DataType::Float:
          return aggregator.add_number(cells.floats()[i]);
        case DataType::Double:
          return aggregator.add_number(cells.doubles()[i]);
        default:
          break;
      }
    }
    const Value cell = cells.value(i);
    aggregator.add(&cell);
  }

  // The candidate rows that pass the WHERE: stored ones in position order, then pending versions. With a
  // meter, the rows the answer keeps are counted as they come, and collection stops after the row that
  // passes the limit (false).
  bool collect_rows(std::vector<Row>& rows, AnswerMeter* meter) {
    bool tested = false;
    std::vector<std::uint64_t> positions = stored_candidates(tested);
    if (tested || where_.empty()) maybe_narrow(positions);
    rows.reserve(positions.size());
    if (!positions.empty()) fetch_needed_columns();
    auto keep = [&](Row row) {
      rows.push_back(std::move(row));
      return meter == nullptr || !kept(rows.size() - 1) || meter->add(rows.back());
    };
    StoredCells cells(*this);
    for (std::uint64_t p : positions) {
      if ((tested || stored_matches(cells, p)) && !keep(stored_row(cells, p))) return false;
    }
    bool fits = true;
    for_each_visible_version([&](const RowVersion& version) {
      if (fits) fits = keep(version.to_row());
    });
    return fits;
  }

  // Only for candidates that are exactly the stored rows of the answer: K of untested candidates could
  // hold rows that fail the WHERE in place of rows that pass.
  void maybe_narrow(std::vector<std::uint64_t>& positions) const {
    if (positions.empty() || !select_.order_by || !select_.limit) return;
    const std::uint64_t offset = select_.offset.value_or(0);
    if (*select_.limit > std::numeric_limits<std::uint64_t>::max() - offset) return;
    const std::uint64_t k = offset + *select_.limit;
    auto column = schema_.column_index(select_.order_by->column);
    if (k >= positions.size() || !column) return;
    narrow_to_top_k(positions, this->column(*column), select_.order_by->ascending, k);
  }

  void order(std::vector<Row>& rows) const {
    if (!order_column_) return;
    const std::size_t c = *order_column_;
    const Value null;
    auto cell = [&](const Row& row) -> const Value& { return c < row.values.size() ? row.values[c] : null; };
    if (select_.order_by->ascending) {
      std::stable_sort(rows.begin(), rows.end(),
                       [&](const Row& a, const Row& b) { return compare_values(cell(a), cell(b)) < 0; });
    } else {
      std::stable_sort(rows.begin(), rows.end(),
                       [&](const Row& a, const Row& b) { return compare_values(cell(b), cell(a)) < 0; });
    }
  }

  void cut(std::vector<Row>& rows) const {
    const std::uint64_t start = select_.offset.value_or(0);
    if (start >= rows.size()) {
      rows.clear();
      return;
    }
    std::uint64_t end = rows.size();
    if (select_.limit && *select_.limit < rows.size() - start) end = start + *select_.limit;
    rows.erase(rows.begin() + static_cast<std::ptrdiff_t>(end), rows.end());
    rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(start));
  }

  bool star() const { return select_.columns.size() == 1 && select_.columns.front() == "*"; }
  std::vector<std::string> answer_headers() const {
    return star() ? schema_headers(schema_) : select_.columns;
  }

  QueryResult project(std::vector<std::string> headers, std::vector<Row> rows) const {
    if (!star()) {
      for (Row& row : rows) row = project_row(row, select_.columns, schema_);
    }
    for (Row& row : rows) row.id = row.created_by = row.deleted_by = 0;
    return QueryResult::table(std::move(headers), std::move(rows));
  }

  Engine& engine_;
  const stmt::Select& select_;
  const WhereClause& where_;
  const bool by_key_;
  const TableSchema& schema_;
  const TableView& view_;
  const Snapshot& snapshot_;
  const AnswerLimit* const limit_;
  std::vector<bool> needed_;
  const std::optional<std::size_t> order_column_;  // none: no sort (no ORDER BY, or one naming no column)
  mutable std::vector<std::optional<ColumnView>> columns_;
};

}  // namespace

std::weak_ordering compare_values(const Value& a, const Value& b) {
  std::optional<double> x = numeric_view(a);
  std::optional<double> y = numeric_view(b);
  if (x && y) {
    if (*x < *y) return std::weak_ordering::less;
    if (*x > *y) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;  // NaN included
  }
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return std::weak_ordering::equivalent;
    return a.is_null() ? std::weak_ordering::less : std::weak_ordering::greater;
  }
  if (a.kind() == ValueKind::Bool && b.kind() == ValueKind::Bool) return a.as_bool() <=> b.as_bool();
  const bool texts = (a.kind() == ValueKind::Text && b.kind() == ValueKind::Text) ||
                     (a.kind() == ValueKind::UUID && b.kind() == ValueKind::UUID);
  if (texts) {
    int order = a.as_text().compare(b.as_text());
    return order < 0   ? std::weak_ordering::less
           : order > 0 ? std::weak_ordering::greater
                       : std::weak_ordering::equivalent;
  }
  // Timestamps sort in time order.
  if (a.kind() == ValueKind::Timestamp && b.kind() == ValueKind::Timestamp)
    return a.as_timestamp() <=> b.as_timestamp();
  return std::weak_ordering::equivalent;
}

std::vector<std::string> schema_headers(const TableSchema& schema) {
  std::vector<std::string> headers;
  for (const ColumnDef& column : schema.columns) headers.push_back(column.name);
  return headers;
}

Row project_row(const Row& row, std::span<const std::string> select_list, const TableSchema& schema) {
  if (select_list.size() == 1 && select_list.front() == "*") return row;
  Row projected;
  for (const std::string& item : select_list) {
    auto column = schema.column_index(item);
    projected.values.push_back(column && *column < row.values.size() ? row.values[*column] : Value());
  }
  return projected;
}

QueryResult execute_select(Engine& engine, const std::optional<std::string>& current_db,
                           const stmt::Select& select, const Snapshot& snapshot, const AnswerLimit* limit) {
  if (select.table == kNoTable) return expr_select_answer(select.columns);
  if (!current_db) return QueryResult::message("Error: No database selected.");
  const Engine::MapShared map = engine.lock_map_shared();
  std::shared_ptr<LoadedDatabase> db = engine.find_database(map, *current_db);
  if (!db) return QueryResult::message("Error: Database not loaded");
  return execute_select_in(engine, map, *db, select, snapshot, limit);
}

QueryResult execute_select_in(Engine& engine, const MapAccess& map, LoadedDatabase& db,
                              const stmt::Select& select, const Snapshot& snapshot,
                              const AnswerLimit* limit) {
  if (select.table == kNoTable) return expr_select_answer(select.columns);
  const TableSchema* schema = db.tables(map).get_table(select.table);
  if (schema == nullptr) return QueryResult::message("Error: Table '" + select.table + "' does not exist");
  const WhereClause where(select.conditions, *schema);
  ViewOptions options;
  options.key = where.key_lookup(*schema);
  if (options.key) {
    // A key-only view first: one look-up instead of a copy of the table's whole pending list.
    options.key_only = true;
    Result<TableView> keyed = engine.open_view(map, db, select.table, options);
    if (!keyed) return QueryResult::message("Error: " + keyed.error());
    if (key_view_answers(*keyed, snapshot))
      return SelectRun(engine, select, where, true, *keyed, snapshot, limit).run();
    options.key_only = false;
  }
  Result<TableView> view = engine.open_view(map, db, select.table, options);
  if (!view) return QueryResult::message("Error: " + view.error());
  return SelectRun(engine, select, where, options.key.has_value(), *view, snapshot, limit).run();
}

}  // namespace vorn::sql
