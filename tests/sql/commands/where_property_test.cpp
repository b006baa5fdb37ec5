// Random WHERE clauses over random rows: SELECT (rows, COUNT(*), ORDER BY with LIMIT), UPDATE and DELETE
// on copies of one table must agree with each other and with a plain evaluation of the clause here (no
// index, no narrowing), with the rows pending and stored, after the flush and after a restart. The runs are
// seeded and bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "sql/commands/where_clause.hpp"
#include "sql/engine/engine_harness.hpp"

namespace vorn::sql::test {
namespace {

// A value with the literal text that writes it.
struct Literal {
  // Goes into the SQL while the value goes into the model, so both must denote the same value.
  std::string text;
  Value value;
};

Literal int_literal(int v) { return {std::to_string(v), Value::make_int(v)}; }
// The text is passed in because std::to_string prints six decimals and would turn
// 0.0000000000000001 into 0.000000.
Literal double_literal(const char* text, double v) { return {text, Value::make_double(v)}; }
Literal text_literal(const std::string& v) {
  // A text holding a single quote is wrapped in double quotes, as in "it's". A text holding both
  // kinds can't be written this way, so the lists below must not contain one.
  const char quote = v.find('\'') == std::string::npos ? '\'' : '"';
  return {quote + v + quote, Value::make_text(v)};
}
Literal null_literal() { return {"NULL", Value()}; }

// Columns: 0 id (the key, INT or TEXT), 1 a INT, 2 b DOUBLE, 3 c TEXT, 4 mark INT (always 0 in the model).
const char* const kColumns[] = {"id", "a", "b", "c"};

// The cells stand in the order of kColumns, and Node::column indexes both.
struct ModelRow {
  std::vector<Literal> cells;  // id, a, b, c
  std::string id_text() const { return cells[0].value.to_string(); }
};

// One term or a group of nodes joined by connectors (AND before OR, as written in the group).
struct Node {
  // A node without children is a term and uses column, op and literal; a group uses children and
  // connectors instead.
  int column = 0;
  std::string op;
  Literal literal;
  std::vector<Node> children;
  std::vector<Connector> connectors;  // children.size() - 1 of them
  bool parenthesised = false;
};

// Every choice is drawn from one random engine, so a clause depends on the seed and on all draws
// before it. Adding or reordering a call changes the cases that follow.
class Generator {
 public:
  Generator(unsigned seed, bool text_key) : random_(seed), text_key_(text_key) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::vector<ModelRow> rows(int count) {
    // Several of these are different keys but equal numbers: id = '1' matches "1", "01" and "1.0".
    // A look-up by key text alone would find one row instead of three.
    std::vector<std::string> text_ids = {"1", "01", "1.0", "it's", "its", "x", "abc", "2", "+2", "10"};
    std::vector<int> int_ids;
    // Drawn from 0 to 39 without repeats, because id is the primary key; an INT table can thus
    // have at most 40 rows.
    for (int i = 0; i < 40; ++i) int_ids.push_back(i);
    std::shuffle(int_ids.begin(), int_ids.end(), random_);
    std::vector<ModelRow> out;
    for (int i = 0; i < count; ++i) {
      ModelRow row;
      if (text_key_) {
        row.cells.push_back(
            text_literal(i < static_cast<int>(text_ids.size()) ? text_ids[i] : "k" + std::to_string(i)));
      } else {
        row.cells.push_back(int_literal(int_ids[i]));
      }
      row.cells.push_back(pick(5) == 0 ? null_literal() : int_literal(pick(4)));
      const Literal doubles[] = {null_literal(), double_literal("0.0", 0.0), double_literal("1.5", 1.5),
                                 double_literal("2.0", 2.0), double_literal("3.0", 3.0)};
      row.cells.push_back(doubles[pick(5)]);
      const char* texts[] = {"1", "01", "1.0", "x", "it's", "abc", "2"};
      row.cells.push_back(pick(6) == 0 ? null_literal() : text_literal(texts[pick(7)]));
      out.push_back(std::move(row));
    }
    return out;
  }

  Node term() {
    Node node;
    node.column = pick(4);
    const int kind = pick(12);
    if (kind == 0) {
      node.op = pick(2) ? "IS" : "IS NOT";
      node.literal = null_literal();
      return node;
    }
    // The equals sign fills three of the nine places, so a third of the picks are equality, the
    // comparison a key look-up needs. The number given to pick must match the length of the list,
    // here and in the other lists.
    const char* ops[] = {"=", "=", "=", "!=", "<>", "<", ">", "<=", ">="};
    node.op = ops[pick(9)];
    const Literal literals[] = {int_literal(0),
                                int_literal(1),
                                int_literal(2),
                                int_literal(10),
                                double_literal("1.5", 1.5),
                                double_literal("2.0", 2.0),
                                double_literal("0.0000000000000001", 0.0000000000000001),
                                text_literal("1"),
                                text_literal("1.0"),
                                text_literal("01"),
                                text_literal("it's"),
                                text_literal("its"),
                                text_literal("x"),
                                text_literal("abc"),
                                null_literal()};
    node.literal = literals[pick(15)];
    // Keys of the table, so the look-up by key has rows to find.
    if (node.column == 0 && pick(2) == 0) node.literal = key_literal_();
    node.parenthesised = pick(8) == 0;
    return node;
  }

  // The depth bounds the nesting: at 0 the result is a term, and above that one draw in three also
  // ends in a term. With two or three children per group, clause(3) holds at most 27 terms.
  Node clause(int depth) {
    if (depth == 0 || pick(3) == 0) return term();
    Node group;
    const int count = 2 + pick(2);
    for (int i = 0; i < count; ++i) {
      group.children.push_back(clause(depth - 1));
      if (i > 0) group.connectors.push_back(pick(2) ? Connector::And : Connector::Or);
    }
    group.parenthesised = true;
    return group;
  }

  void set_keys(const std::vector<ModelRow>& rows) {
    // Keeps a reference to the rows and the address of this generator, so the rows must be
    // non-empty and outlive it, and the generator must not be copied or moved once this is set.
    key_literal_ = [this, &rows] { return rows[pick(static_cast<int>(rows.size()))].cells[0]; };
  }

 private:
  std::mt19937 random_;
  bool text_key_;
  std::function<Literal()> key_literal_ = [] { return int_literal(0); };
};

std::string render(const Node& node, bool outer = true) {
  std::string text;
  if (node.children.empty()) {
    text = std::string(kColumns[node.column]) + " " + node.op + " " + node.literal.text;
  } else {
    for (std::size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) text += node.connectors[i - 1] == Connector::And ? " AND " : " OR ";
      text += render(node.children[i], false);
    }
  }
  // Only a group at the top loses its parentheses: a = 1 OR b = 1 is written bare on its own but
  // as (a = 1 OR b = 1) inside another group, where AND would otherwise split it. A top-level term
  // keeps its own.
  return node.parenthesised && !(outer && !node.children.empty()) ? "(" + text + ")" : text;
}

// The plain evaluation: a group is the OR of its runs of AND-joined children.
bool holds(const Node& node, const ModelRow& row) {
  // Single comparisons use the engine's own functions, so this model checks grouping and access
  // paths, not the comparison itself.
  if (node.children.empty()) {
    return eval_condition(row.cells[node.column].value, compare_op(node.op), node.literal.value);
  }
  bool any = false;
  bool run = true;
  // For false AND true OR true, the first run ends at the OR as false and run starts again as
  // true; the third child then closes a true run, and the answer is true.
  for (std::size_t i = 0; i < node.children.size(); ++i) {
    run = holds(node.children[i], row) && run;
    if (i + 1 == node.children.size() || node.connectors[i] == Connector::Or) {
      any = any || run;
      run = true;
    }
  }
  return any;
}

// The numeric values matter: they enter the seed and the table names.
enum class Phase { Mixed, Flushed, Restarted };

class WherePropertyTest : public testing::TestWithParam<unsigned> {
 protected:
  static constexpr int kRows = 24;
  static constexpr int kSelects = 30;
  static constexpr int kChanges = 6;

  void create(const std::string& table) {
    const char* key_type = text_key() ? "TEXT" : "INT";
    ASSERT_EQ(h_.sql("CREATE TABLE " + table + " (id " + key_type +
                     " PRIMARY KEY, a INT, b DOUBLE, c TEXT, mark INT)")
                  .text(),
              "Query OK. Table '" + table + "' created.")
        << table;
    // Reached only when the table was created, since the failed assertion above returns from this
    // function, though not from the test that called it.
    tables_.push_back(table);
  }

  void insert(const std::string& table, const ModelRow& row) {
    std::string values;
    for (const Literal& cell : row.cells) values += cell.text + ", ";
    ASSERT_EQ(h_.sql("INSERT INTO " + table + " VALUES (" + values + "0)").text(), "Inserted 1 rows")
        << values;
  }

  // Every table gets the rows, the first half stored and the second pending, then some rows replaced by
  // UPDATE (stored rows then carry marked copies); the model follows.
  void fill(Generator& generator) {
    // Rows go into all tables in the same order, so the copies stay comparable.
    for (int i = 0; i < kRows / 2; ++i) {
      for (const std::string& table : tables_) insert(table, rows_[i]);
    }
    h_.flush();
    for (int i = kRows / 2; i < kRows; ++i) {
      for (const std::string& table : tables_) insert(table, rows_[i]);
    }
    for (int k = 0; k < 3; ++k) {
      const Literal& key = rows_[generator.pick(kRows)].cells[0];
      for (const std::string& table : tables_) {
        (void)h_.sql("UPDATE " + table + " SET c = 'abc' WHERE id = " + key.text);
      }
      // The model compares as the engine does instead of matching the key's text, because one
      // UPDATE may hit several rows: the key '2' also changes "+2". Only cell 3 is written, so the
      // reference to the key stays valid.
      for (ModelRow& row : rows_) {
        if (eval_condition(row.cells[0].value, CompareOp::Equal, key.value))
          row.cells[3] = text_literal("abc");
      }
    }
  }

  void enter(Phase phase) {
    if (phase == Phase::Flushed) h_.flush();
    if (phase == Phase::Restarted) h_.restart();
  }

  std::vector<std::string> expected_ids(const Node& where) const {
    std::vector<std::string> ids;
    for (const ModelRow& row : rows_) {
      if (holds(where, row)) ids.push_back(row.id_text());
    }
    // Sorted as text, to match sorted_rows and to allow the binary search in check_delete.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  void check_select(const std::string& table, const Node& where, const std::string& context) {
    const std::string text = render(where);
    const std::vector<std::string> expected = expected_ids(where);
    EXPECT_EQ(h_.sorted_rows("SELECT id FROM " + table + " WHERE " + text), expected) << context << text;
    EXPECT_EQ(h_.rows("SELECT COUNT(*) FROM " + table + " WHERE " + text),
              std::vector<std::string>{std::to_string(expected.size())})
        << context << text;
    // The expected ids are in text order, where "10" comes before "2", so they are turned back
    // into numbers before the first three are taken. TEXT ids such as "it's" have no such number.
    if (!text_key()) {
      std::vector<int> numbers;
      for (const std::string& id : expected) numbers.push_back(std::stoi(id));
      std::sort(numbers.begin(), numbers.end());
      std::vector<std::string> first;
      for (std::size_t i = 0; i < std::min<std::size_t>(3, numbers.size()); ++i)
        first.push_back(std::to_string(numbers[i]));
      EXPECT_EQ(h_.rows("SELECT id FROM " + table + " WHERE " + text + " ORDER BY id LIMIT 3"), first)
          << context << text;
    }
  }

  static std::string answer(std::size_t n, const char* verb) {
    return n == 0 ? "Query OK. 0 rows affected." : "Query OK. " + std::to_string(n) + " rows " + verb + ".";
  }

  void check_update(const std::string& table, const Node& where, const std::string& context) {
    const std::string text = render(where);
    const std::vector<std::string> expected = expected_ids(where);
    // Running the SELECT first tells a wrongly chosen set of rows from a wrongly applied change.
    EXPECT_EQ(h_.sorted_rows("SELECT id FROM " + table + " WHERE " + text), expected) << context << text;
    EXPECT_EQ(h_.sql("UPDATE " + table + " SET mark = 1 WHERE " + text).text(),
              answer(expected.size(), "updated"))
        << context << text;
    // Every row was inserted with mark 0 and this table takes a single such UPDATE, so the marked
    // rows are exactly those it changed.
    EXPECT_EQ(h_.sorted_rows("SELECT id FROM " + table + " WHERE mark = 1"), expected) << context << text;
  }

  void check_delete(const std::string& table, const Node& where, const std::string& context) {
    const std::string text = render(where);
    const std::vector<std::string> expected = expected_ids(where);
    EXPECT_EQ(h_.sql("DELETE FROM " + table + " WHERE " + text).text(), answer(expected.size(), "deleted"))
        << context << text;
    std::vector<std::string> kept;
    for (const ModelRow& row : rows_) {
      if (!std::binary_search(expected.begin(), expected.end(), row.id_text())) kept.push_back(row.id_text());
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(h_.sorted_rows("SELECT id FROM " + table), kept) << context << text;
  }

  // Odd parameters use TEXT keys and even ones INT keys.
  bool text_key() const { return GetParam() % 2 == 1; }

  EngineHarness h_;
  std::vector<ModelRow> rows_;
  std::vector<std::string> tables_;
};

TEST_P(WherePropertyTest, EveryAccessPathGivesThePlainAnswer) {
  for (Phase phase : {Phase::Mixed, Phase::Flushed, Phase::Restarted}) {
    // Three seeds per parameter without overlap: parameter 1 gives 3, 4 and 5, parameter 2 gives
    // 6, 7 and 8.
    const unsigned seed = GetParam() * 3 + static_cast<unsigned>(phase);
    Generator generator(seed, text_key());
    rows_ = generator.rows(kRows);
    generator.set_keys(rows_);
    // The harness is shared by the three phases and earlier tables are not dropped, so each phase
    // needs names of its own.
    const std::string prefix = "p" + std::to_string(static_cast<int>(phase)) + "_";
    tables_.clear();
    create(prefix + "s");
    // Each change gets a fresh copy, because a table already updated or deleted from would no
    // longer match the model.
    for (int j = 0; j < kChanges; ++j) {
      create(prefix + "u" + std::to_string(j));
      create(prefix + "d" + std::to_string(j));
    }
    fill(generator);
    // Must follow fill, so that the flush or restart also covers the pending rows and the updates
    // made there.
    enter(phase);
    const std::string context = "seed " + std::to_string(seed) + ": ";
    for (int q = 0; q < kSelects; ++q) check_select(prefix + "s", generator.clause(3), context);
    // UPDATE and DELETE take one term (parentheses around it allowed).
    for (int j = 0; j < kChanges; ++j) {
      const Node where = generator.term();
      check_update(prefix + "u" + std::to_string(j), where, context);
      check_delete(prefix + "d" + std::to_string(j), where, context);
    }
  }
}

// The upper bound is excluded: the parameters are 1 to 6, three runs for each key type.
INSTANTIATE_TEST_SUITE_P(Seeds, WherePropertyTest, testing::Range(1u, 7u));

}  // namespace
}  // namespace vorn::sql::test
