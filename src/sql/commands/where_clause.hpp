#pragma once
// The WHERE rule of SELECT, UPDATE and DELETE: one set of comparison operators, one comparison of a cell
// with a literal, and the grouping of a clause's terms. Every access path (a scan, the primary-key index, a
// column narrowed by one term) answers by these, so a statement changes exactly the rows a SELECT with the
// same WHERE returns.
//
// The comparison (TermTest): when both the cell and the literal have a numeric view (Int, Float, Double, or
// a Text that is wholly a decimal number), "=" is |x - y| < 2^-52, "!=" / "<>" is |x - y| > 2^-52 and the
// orderings compare the doubles (a NaN makes every one false). Otherwise "=" is Value::equals (NULL equals
// NULL), "!=" its negation, and the orderings are Value::compare (incomparable: false). IS NULL and IS NOT
// NULL test the cell for NULL. Any other operator text matches nothing.
//
// The grouping (WhereClause): parentheses group as written; without them AND binds tighter than OR. A term
// on a column the table lacks makes every row fail, and so does a row that holds no value at a term's column.
//
// A WhereClause borrows the literals of the Conditions it was made from: they must outlive it. It is used by
// one thread at a time.
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/table_schema.hpp"
#include "sql/parser/statement.hpp"
#include "types/value.hpp"

namespace vorn::sql {

enum class CompareOp : std::uint8_t {
  Equal,
  NotEqual,
  Less,
  Greater,
  LessOrEqual,
  GreaterOrEqual,
  IsNull,
  IsNotNull,
  Never,  // an operator text that compares nothing ("+", "!", "==")
};

// "=", "!=" / "<>", "<", ">", "<=", ">="; "IS" and "IS NOT" in any ASCII case with one blank; else Never.
CompareOp compare_op(std::string_view text);

// The numeric view: Int, Float, Double widened to a double; a Text that is wholly a decimal number (sign,
// digits with an optional point, an optional exponent; or inf, infinity, nan in any case); none otherwise.
std::optional<double> numeric_view(const Value& value);
// The numeric view of a text.
std::optional<double> numeric_text(std::string_view text);

// One term's comparison of a cell with its literal, the literal's numeric view read once.
class TermTest {
 public:
  TermTest(CompareOp op, const Value& literal)
      : op_(op), literal_(&literal), literal_number_(numeric_view(literal)) {}

  CompareOp op() const { return op_; }
  const Value& literal() const { return *literal_; }
  // The literal's numeric view, when the operator compares numbers at all.
  std::optional<double> numeric_literal() const {
    return op_ <= CompareOp::GreaterOrEqual ? literal_number_ : std::nullopt;
  }

  bool passes(const Value& cell) const;
  // passes() of a non-NULL Text cell, read in place.
  bool passes_text(std::string_view text) const;
  // passes() of a cell whose numeric view is `x`, for a literal that has one (numeric_literal()).
  bool passes_number(double x) const { return compare_numbers(op_, x, *literal_number_); }

  static constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
  static bool compare_numbers(CompareOp op, double x, double y) {
    switch (op) {
      case CompareOp::Equal:
        return std::fabs(x - y) < kEpsilon;
      case CompareOp::NotEqual:
        return std::fabs(x - y) > kEpsilon;
      case CompareOp::Less:
        return x < y;
      case CompareOp::Greater:
        return x > y;
      case CompareOp::LessOrEqual:
        return x <= y;
      case CompareOp::GreaterOrEqual:
        return x >= y;
      default:
        return false;
    }
  }

 private:
  bool passes_without_numbers(const Value& cell) const;

  CompareOp op_;
  const Value* literal_;
  std::optional<double> literal_number_;
};

// The condition test of one cell against a literal: TermTest(op, literal).passes(cell).
bool eval_condition(const Value& cell, CompareOp op, const Value& literal);

// The primary-index key that finds every row whose key cell equals `literal`, when the key's text settles
// that equality: the column holds only one variant whose display text is one-to-one with the equality.
// None where equality reaches further than the text (TEXT '1' equals '1.0' and '01'; INT 0 equals
// 0.0000000000000001; FLOAT and DOUBLE keys) or the literal's variant is not the column's: the caller scans.
std::optional<std::string> settled_key_text(DataType key_type, const Value& literal);

class WhereClause {
 public:
  struct Term {
    std::size_t column = 0;  // schema position (meaningless when never())
    TermTest test;
  };

  // No conditions: every row passes.
  WhereClause(std::span<const Condition> conditions, const TableSchema& schema);

  bool empty() const { return terms_.empty(); }
  // No row can pass: a term names a column the table lacks (or the table has no columns).
  bool never() const { return never_; }
  const std::vector<Term>& terms() const { return terms_; }
  // The terms every passing row satisfies alone (those joined to the whole clause by AND only), in text
  // order. Narrowing the rows by one of them cannot change the answer.
  const std::vector<std::size_t>& required_terms() const { return required_; }
  // The index key of the first required term `primary key = literal` whose key text settles the equality.
  std::optional<std::string> key_lookup(const TableSchema& schema) const;

  // The test of a row; cell(column) gives its value at a schema position below width().
  template <typename CellFn>
  bool matches(CellFn&& cell) const;
  // The test of a row's values (fewer values than width(): it fails).
  bool matches_values(std::span<const Value> values) const {
    if (values.size() < width_) return false;
    return matches([&](std::size_t c) -> const Value& { return values[c]; });
  }
  // One more than the highest column a term reads.
  std::size_t width() const { return width_; }

 private:
  // The clause in postfix order: term tests and the connectors that join the two results before them.
  struct Step {
    enum class Kind : std::uint8_t { Test, And, Or } kind;
    std::uint32_t term = 0;
  };
  static constexpr std::size_t kInlineDepth = 64;

  void compile(std::span<const Condition> conditions);
  void find_required_terms();
  template <typename CellFn, typename Stack>
  bool run(CellFn& cell, Stack& stack) const;

  std::vector<Term> terms_;
  std::vector<Step> program_;
  std::vector<std::size_t> required_;
  std::size_t depth_ = 0;  // the most results the program holds at once
  std::size_t width_ = 0;
  bool never_ = false;
};

template <typename CellFn>
bool WhereClause::matches(CellFn&& cell) const {
  if (terms_.empty()) return true;
  if (never_) return false;
  if (terms_.size() == 1) return terms_.front().test.passes(cell(terms_.front().column));
  if (depth_ <= kInlineDepth) {
    std::array<bool, kInlineDepth> stack;
    return run(cell, stack);
  }
  std::vector<bool> stack(depth_);
  return run(cell, stack);
}

template <typename CellFn, typename Stack>
bool WhereClause::run(CellFn& cell, Stack& stack) const {
  std::size_t top = 0;
  for (const Step& step : program_) {
    switch (step.kind) {
      case Step::Kind::Test: {
        const Term& term = terms_[step.term];
        stack[top++] = term.test.passes(cell(term.column));
        break;
      }
      case Step::Kind::And:
        --top;
        stack[top - 1] = stack[top - 1] && stack[top];
        break;
      case Step::Kind::Or:
        --top;
        stack[top - 1] = stack[top - 1] || stack[top];
        break;
    }
  }
  return stack[0];
}

}  // namespace vorn::sql
