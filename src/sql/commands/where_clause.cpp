#include "sql/commands/where_clause.hpp"

#include <algorithm>
#include <charconv>

namespace vorn::sql {

namespace {

bool ascii_iequals(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char c = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (c != lower[i]) return false;
  }
  return true;
}

// The grammar of the numeric view: sign, digits with an optional point (digits on at least one side), an
// optional exponent; or inf, infinity, nan in any case.
bool is_decimal_number(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string_view rest = text.substr(i);
  if (ascii_iequals(rest, "inf") || ascii_iequals(rest, "infinity") || ascii_iequals(rest, "nan"))
    return true;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  const std::size_t whole = digits();
  std::size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits();
  }
  if (whole == 0 && fraction == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

bool passes_order(CompareOp op, Ordering order) {
  switch (op) {
    case CompareOp::Less:
      return order == Ordering::Less;
    case CompareOp::Greater:
      return order == Ordering::Greater;
    case CompareOp::LessOrEqual:
      return order == Ordering::Less || order == Ordering::Equal;
    case CompareOp::GreaterOrEqual:
      return order == Ordering::Greater || order == Ordering::Equal;
    default:
      return false;
  }
}

Ordering text_order(std::string_view a, std::string_view b) {
  const int order = a.compare(b);
  return order < 0 ? Ordering::Less : order > 0 ? Ordering::Greater : Ordering::Equal;
}

// A double that is a whole number within the 32-bit range, as the INT it equals.
std::optional<std::int32_t> as_int32(double number) {
  if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
  if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(number);
}

}  // namespace

CompareOp compare_op(std::string_view text) {
  if (text == "=") return CompareOp::Equal;
  if (text == "!=" || text == "<>") return CompareOp::NotEqual;
  if (text == "<") return CompareOp::Less;
  if (text == ">") return CompareOp::Greater;
  if (text == "<=") return CompareOp::LessOrEqual;
  if (text == ">=") return CompareOp::GreaterOrEqual;
  if (ascii_iequals(text, "is")) return CompareOp::IsNull;
  if (ascii_iequals(text, "is not")) return CompareOp::IsNotNull;
  return CompareOp::Never;
}

std::optional<double> numeric_text(std::string_view text) {
  if (!is_decimal_number(text)) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  double number = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error == std::errc::result_out_of_range) {
    // Too large reads as infinity, too small as zero, as the usual decimal readers do.
    const std::size_t exponent = text.find_first_of("eE");
    number = exponent != std::string_view::npos && text[exponent + 1] == '-'
                 ? 0.0
                 : std::numeric_limits<double>::infinity();
  } else if (error != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -number : number;
}

std::optional<double> numeric_view(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Int:
      return static_cast<double>(value.as_int());
    case ValueKind::Float:
      return static_cast<double>(value.as_float());
    case ValueKind::Double:
      return value.as_double();
    case ValueKind::Text:
      return numeric_text(value.as_text());
    default:
      return std::nullopt;
  }
}

bool TermTest::passes(const Value& cell) const {
  switch (op_) {
    case CompareOp::IsNull:
      return literal_->is_null() && cell.is_null();
    case CompareOp::IsNotNull:
      return literal_->is_null() && !cell.is_null();
    case CompareOp::Never:
      return false;
    default:
      break;
  }
  if (cell.kind() == ValueKind::Text) return passes_text(cell.as_text());
  if (literal_number_) {
    if (std::optional<double> x = numeric_view(cell)) return passes_number(*x);
  }
  return passes_without_numbers(cell);
}

bool TermTest::passes_text(std::string_view text) const {
  switch (op_) {
    case CompareOp::IsNull:
    case CompareOp::Never:
      return false;
    case CompareOp::IsNotNull:
      return literal_->is_null();
    default:
      break;
  }
  if (literal_number_) {
    if (std::optional<double> x = numeric_text(text)) return passes_number(*x);
  }
  const bool literal_text = literal_->kind() == ValueKind::Text;
  if (op_ == CompareOp::Equal) return literal_text && literal_->as_text() == text;
  if (op_ == CompareOp::NotEqual) return !(literal_text && literal_->as_text() == text);
  // A Text orders only against a Text.
  return literal_text && passes_order(op_, text_order(text, literal_->as_text()));
}

bool TermTest::passes_without_numbers(const Value& cell) const {
  if (op_ == CompareOp::Equal) return cell.equals(*literal_);
  if (op_ == CompareOp::NotEqual) return !cell.equals(*literal_);
  return passes_order(op_, cell.compare(*literal_));
}

bool eval_condition(const Value& cell, CompareOp op, const Value& literal) {
  return TermTest(op, literal).passes(cell);
}

std::optional<std::string> settled_key_text(DataType key_type, const Value& literal) {
  switch (key_type) {
    case DataType::Serial:
    case DataType::Int:
      // The column holds Ints, and an Int equals a number only when it is that whole number.
      if (literal.kind() == ValueKind::Int) return literal.to_string();
      if (literal.kind() == ValueKind::Double || literal.kind() == ValueKind::Float) {
        if (auto whole = as_int32(*numeric_view(literal))) return std::to_string(*whole);
      }
      return std::nullopt;
    case DataType::Text:
      // A numeric text equals other spellings of its number ("1.0", "+1", "01").
      if (literal.kind() == ValueKind::Text && !numeric_text(literal.as_text())) return literal.as_text();
      return std::nullopt;
    case DataType::UUID:
      if (literal.kind() == ValueKind::UUID) return literal.to_string();
      return std::nullopt;
    case DataType::Bool:
      if (literal.kind() == ValueKind::Bool) return literal.to_string();
      return std::nullopt;
    case DataType::Timestamp:
      // Equal timestamps show the same text (the index holds no two keys of one text).
      if (literal.kind() == ValueKind::Timestamp) return literal.to_string();
      return std::nullopt;
    case DataType::Float:
    case DataType::Double:
      // Numbers within 2^-52 of each other are equal but show different texts.
      return std::nullopt;
  }
  return std::nullopt;
}

WhereClause::WhereClause(std::span<const Condition> conditions, const TableSchema& schema) {
  terms_.reserve(conditions.size());
  for (const Condition& condition : conditions) {
    const std::optional<std::size_t> column = schema.column_index(condition.column);
    if (!column) never_ = true;
    terms_.push_back(Term{column.value_or(0), TermTest(compare_op(condition.op), condition.value)});
    if (column) width_ = std::max(width_, *column + 1);
  }
  if (terms_.size() > 1) compile(conditions);
  find_required_terms();
}

// Shunting-yard: AND binds tighter than OR, both group to the left, and a group's results are joined
// before its ")". A stray ")" (none is open) and a "(" left open at the end group nothing; the connector
// of the last term joins nothing. So the program always holds n tests and n - 1 connectors.
void WhereClause::compile(std::span<const Condition> conditions) {
  enum class Pending : std::uint8_t { Group, And, Or };
  std::vector<Pending> pending;
  auto emit = [&](Pending op) {
    program_.push_back(Step{op == Pending::And ? Step::Kind::And : Step::Kind::Or, 0});
  };
  auto binds_first = [](Pending earlier, Pending later) {
    return earlier != Pending::Group && (earlier == Pending::And || later == Pending::Or);
  };
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    const Condition& condition = conditions[i];
    pending.insert(pending.end(), condition.open_parens, Pending::Group);
    program_.push_back(Step{Step::Kind::Test, static_cast<std::uint32_t>(i)});
    for (std::uint32_t k = 0; k < condition.close_parens; ++k) {
      while (!pending.empty() && pending.back() != Pending::Group) {
        emit(pending.back());
        pending.pop_back();
      }
      if (!pending.empty()) pending.pop_back();
    }
    if (i + 1 == conditions.size()) break;
    const Pending op = condition.connector == Connector::And ? Pending::And : Pending::Or;
    while (!pending.empty() && binds_first(pending.back(), op)) {
      emit(pending.back());
      pending.pop_back();
    }
    pending.push_back(op);
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    if (*it != Pending::Group) emit(*it);
  }
  std::size_t held = 0;
  for (const Step& step : program_) {
    held = step.kind == Step::Kind::Test ? held + 1 : held - 1;
    depth_ = std::max(depth_, held);
  }
}

// Walks down from the whole clause through ANDs only; the terms met are required.
void WhereClause::find_required_terms() {
  if (terms_.size() == 1) required_.push_back(0);
  if (program_.empty()) return;
  // begins[j]: where the sub-expression that step j ends begins.
  std::vector<std::size_t> begins(program_.size());
  for (std::size_t j = 0; j < program_.size(); ++j) {
    begins[j] = program_[j].kind == Step::Kind::Test ? j : begins[begins[j - 1] - 1];
  }
  std::vector<std::size_t> open{program_.size() - 1};
  while (!open.empty()) {
    const std::size_t j = open.back();
    open.pop_back();
    if (program_[j].kind == Step::Kind::Test) {
      required_.push_back(program_[j].term);
    } else if (program_[j].kind == Step::Kind::And) {
      open.push_back(j - 1);              // the right operand ends just before the connector
      open.push_back(begins[j - 1] - 1);  // the left one just before the right one begins
    }
  }
  std::sort(required_.begin(), required_.end());
}

std::optional<std::string> WhereClause::key_lookup(const TableSchema& schema) const {
  const std::optional<std::size_t> key = schema.primary_key_index();
  if (!key || never_) return std::nullopt;
  for (std::size_t i : required_) {
    const Term& term = terms_[i];
    if (term.column != *key || term.test.op() != CompareOp::Equal) continue;
    if (auto text = settled_key_text(schema.columns[*key].data_type, term.test.literal())) return text;
  }
  return std::nullopt;
}

}  // namespace vorn::sql
