// SELECT, WHERE conditions and literal values.
#include <charconv>
#include <cstdint>
#include <limits>

#include "sql/parser/parser.hpp"

namespace vorn::sql {
namespace {

bool all_ascii_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// ASCII digits only (leading zeros allowed) and within the type's range.
template <typename T>
std::optional<T> parse_unsigned_digits(std::string_view text) {
  if (!all_ascii_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return std::nullopt;
  return static_cast<T>(value);
}

std::optional<std::int32_t> parse_int32(std::string_view text) {
  return parse_unsigned_digits<std::int32_t>(text);
}

// Digits with at most one "." ("1.5", "1.", "2147483648"); a Number token always starts with a digit.
std::optional<double> parse_decimal(std::string_view text) {
  const std::size_t point = text.find('.');
  if (point != std::string_view::npos && text.find('.', point + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  double value = 0;
  auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  if (end != text.data() + text.size()) return std::nullopt;
  if (error == std::errc::result_out_of_range) {
    // Too many digits for a double: an integer part other than zeros overflows, anything else underflows.
    const bool overflow = text.substr(0, point).find_first_not_of('0') != std::string_view::npos;
    return overflow ? std::numeric_limits<double>::infinity() : 0.0;
  }
  if (error != std::errc()) return std::nullopt;
  return value;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The hyphenated form 8-4-4-4-12 of hexadecimal digits, either letter case.
bool is_hyphenated_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_position ? text[i] != '-' : !is_hex_digit(text[i])) return false;
  }
  return true;
}

Value value_of_string_literal(std::string_view text) {
  if (is_hyphenated_uuid(text)) return Value::make_uuid(std::string(text));
  // "YYYY-MM-DD HH:MM:SS", with or without a fraction of the second, then a date alone at midnight.
  if (auto timestamp = Timestamp::parse_cell(text)) return Value::make_timestamp(*timestamp);
  if (auto date = Timestamp::parse_date(text)) return Value::make_timestamp(*date);
  return Value::make_text(std::string(text));
}

std::string upper_keyword_name(Keyword keyword) {
  std::string name(keyword_name(keyword));
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

bool is_aggregate(Keyword keyword) {
  return keyword == Keyword::Sum || keyword == Keyword::Count || keyword == Keyword::Avg ||
         keyword == Keyword::Min || keyword == Keyword::Max;
}

}  // namespace

Result<stmt::Select> Parser::parse_select() {
  if (Status s = expect_keyword(Keyword::Select); !s) return s;
  stmt::Select select;
  if (current().is_operator("*")) {
    advance();
    select.columns.emplace_back("*");
    if (at(TokenKind::Comma)) return make_error("Cannot have other columns with *");
  } else {
    while (!at(TokenKind::Eof)) {
      Result<std::string> item = parse_select_item();
      if (!item) return make_error(item.error());
      select.columns.push_back(std::move(item).value());
      // A comma may stand before FROM; anything but a comma ends the list.
      if (!accept(TokenKind::Comma) || at_keyword(Keyword::From)) break;
    }
  }

  if (!accept_keyword(Keyword::From)) {
    select.table = kNoTable;
    return select;
  }
  Result<std::string> table = expect_identifier();
  if (!table) return make_error(table.error());
  select.table = std::move(table).value();

  // The optional clauses, each only in this place of this order.
  if (accept_keyword(Keyword::Where)) {
    Result<std::vector<Condition>> conditions = parse_where();
    if (!conditions) return make_error(conditions.error());
    select.conditions = std::move(conditions).value();
  }
  if (accept_keyword(Keyword::Order)) {
    if (Status s = expect_keyword(Keyword::By); !s) return s;
    Result<std::string> column = expect_identifier();
    if (!column) return make_error(column.error());
    const bool descending = !accept_keyword(Keyword::Asc) && accept_keyword(Keyword::Desc);
    select.order_by = OrderBy{std::move(column).value(), !descending};
  }
  if (accept_keyword(Keyword::Limit)) {
    Result<std::uint64_t> limit = parse_count_clause("LIMIT");
    if (!limit) return make_error(limit.error());
    select.limit = *limit;
  }
  if (accept_keyword(Keyword::Offset)) {
    Result<std::uint64_t> offset = parse_count_clause("OFFSET");
    if (!offset) return make_error(offset.error());
    select.offset = *offset;
  }
  return select;
}

Result<std::string> Parser::parse_select_item() {
  const Token& token = current();
  switch (token.kind()) {
    case TokenKind::Ident: {
      std::string name(token.text());
      advance();
      return name;
    }
    case TokenKind::Keyword:
      if (is_aggregate(token.as_keyword())) return parse_aggregate_item();
      {
        std::string name = upper_keyword_name(token.as_keyword());
        advance();
        return name;
      }
    case TokenKind::Number:
      return parse_number_item();
    case TokenKind::String: {
      std::string quoted = "'" + std::string(token.text()) + "'";
      advance();
      return quoted;
    }
    default:
      return make_error("Unexpected token in column list");
  }
}

// SUM(x), COUNT(*), ...: the name upper-cased, the argument "*" or a name.
Result<std::string> Parser::parse_aggregate_item() {
  std::string item = upper_keyword_name(current().as_keyword());
  advance();
  if (Status s = expect_kind(TokenKind::LParen); !s) return s;
  if (current().is_operator("*")) {
    advance();
    item += "(*";
  } else {
    Result<std::string> argument = expect_identifier();
    if (!argument) return argument;
    item += "(" + *argument;
  }
  if (Status s = expect_kind(TokenKind::RParen); !s) return s;
  return item + ")";
}

// A number, or one "a + b" folded into its exact sum when both are 32-bit integers: a sum past the 32-bit
// range reads as a DOUBLE later, as a literal past that range does.
Result<std::string> Parser::parse_number_item() {
  std::string first(current().text());
  advance();
  if (!current().is_operator("+")) return first;
  advance();
  if (!at(TokenKind::Number)) return make_error("Expected number after +");
  std::string second(current().text());
  advance();
  const std::optional<std::int32_t> a = parse_int32(first);
  const std::optional<std::int32_t> b = parse_int32(second);
  if (!a || !b) return first + " + " + second;
  return std::to_string(static_cast<std::int64_t>(*a) + *b);
}

// The count of LIMIT or OFFSET: a Number or Ident token holding an unsigned 64-bit integer.
Result<std::uint64_t> Parser::parse_count_clause(std::string_view clause) {
  if (!at(TokenKind::Number) && !at(TokenKind::Ident)) {
    return make_error("Expected number or identifier for " + std::string(clause));
  }
  const std::optional<std::uint64_t> count = parse_unsigned_digits<std::uint64_t>(current().text());
  if (!count) return make_error("Invalid " + std::string(clause) + " value");
  advance();
  return *count;
}

Result<std::vector<Condition>> Parser::parse_where() {
  std::vector<Condition> conditions;
  if (Status s = parse_conditions(conditions); !s) return s;
  return conditions;
}

// The grammar is recursive (a group is "(" conditions ")", a connector is followed by more conditions),
// but a group needs no frame of its own: its parentheses are counted on its first and last terms. So a depth
// counter replaces the recursion, and a statement of a million "(" cannot exhaust the stack.
Status Parser::parse_conditions(std::vector<Condition>& conditions) {
  std::size_t open_groups = 0;
  for (;;) {
    std::uint32_t opened = 0;
    while (accept(TokenKind::LParen)) ++opened;
    open_groups += opened;
    Result<Condition> term = parse_condition_term();
    if (!term) return term.status();
    term->open_parens = opened;
    const bool more = term->connector.has_value();
    conditions.push_back(std::move(term).value());
    if (more) continue;

    // The list at this depth ended: close groups until a connector after a ")" continues the list.
    bool continued = false;
    while (open_groups > 0 && !continued) {
      if (Status s = expect_kind(TokenKind::RParen); !s) return s;
      --open_groups;
      ++conditions.back().close_parens;
      if (at_keyword(Keyword::And) || at_keyword(Keyword::Or)) {
        conditions.back().connector = at_keyword(Keyword::And) ? Connector::And : Connector::Or;
        advance();
        continued = true;
      }
    }
    if (!continued) return Status::ok();
  }
}

Result<Condition> Parser::parse_condition_term() {
  Condition condition;
  Result<std::string> column = expect_identifier();
  if (!column) return make_error(column.error());
  condition.column = std::move(column).value();

  if (at(TokenKind::Operator)) {
    condition.op = std::string(current().text());
    advance();
  } else if (accept_keyword(Keyword::Is)) {
    condition.op = accept_keyword(Keyword::Not) ? "IS NOT" : "IS";
  } else {
    return make_error("Expected operator in WHERE clause");
  }

  if (condition.op == "IS" || condition.op == "IS NOT") {
    if (!accept_keyword(Keyword::Null)) return make_error("Expected NULL after IS or IS NOT");
  } else {
    Result<Value> value = parse_value();
    if (!value) return make_error(value.error());
    condition.value = std::move(value).value();
  }

  if (accept_keyword(Keyword::And)) {
    condition.connector = Connector::And;
  } else if (accept_keyword(Keyword::Or)) {
    condition.connector = Connector::Or;
  }
  return condition;
}

Result<Value> Parser::parse_value() {
  Value value;
  if (Status read = read_value(value); !read) return read;
  return value;
}

Status Parser::read_value(Value& out) {
  const Token& token = current();
  if (token.is_keyword(Keyword::Null)) {
    out = Value::null();
  } else if (token.is_keyword(Keyword::True) || token.is_keyword(Keyword::False)) {
    out = Value::make_bool(token.is_keyword(Keyword::True));
  } else if (token.is(TokenKind::Number)) {
    if (auto integer = parse_int32(token.text())) {
      out = Value::make_int(*integer);
    } else if (auto decimal = parse_decimal(token.text())) {
      out = Value::make_double(*decimal);
    } else {
      return Status::error("Invalid number: " + std::string(token.text()));
    }
  } else if (token.is(TokenKind::String)) {
    out = value_of_string_literal(token.text());
  } else {
    return Status::error("Expected value");
  }
  advance();
  return Status::ok();
}

}  // namespace vorn::sql
