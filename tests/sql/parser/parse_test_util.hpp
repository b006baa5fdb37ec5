#pragma once
// Helpers shared by the parser tests.
#include <gtest/gtest.h>

#include <string>

#include "sql/parser/parser.hpp"

namespace vorn::sql::test {

inline Result<Statement> parse(std::string_view text) { return Parser(text).parse_statement(); }

// The statement of `text`, which must parse as a record of type S.
template <typename S>
S parse_as(std::string_view text) {
  Result<Statement> result = parse(text);
  if (!result) {
    ADD_FAILURE() << text << " failed: " << result.error();
    return S{};
  }
  const S* record = std::get_if<S>(&*result);
  if (record == nullptr) {
    ADD_FAILURE() << text << " gave statement variant " << result->index();
    return S{};
  }
  return *record;
}

// The error text of `text`, or "<parsed>" when it parses.
inline std::string parse_error(std::string_view text) {
  Result<Statement> result = parse(text);
  return result ? std::string("<parsed>") : result.error();
}

struct ErrorCase {
  const char* input;
  std::string error;
};
inline void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.input; }

// Tables of failing statements with their error texts; each test file instantiates its own tables.
class ParserErrors : public testing::TestWithParam<ErrorCase> {};

// A WHERE term; `opens` "(" stand before it and `closes` ")" after it.
inline Condition cond(std::string column, std::string op, Value value,
                      std::optional<Connector> connector = std::nullopt, std::uint32_t opens = 0,
                      std::uint32_t closes = 0) {
  return Condition{std::move(column), std::move(op), std::move(value), connector, opens, closes};
}

}  // namespace vorn::sql::test
