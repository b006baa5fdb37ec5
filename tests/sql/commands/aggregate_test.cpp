// How an aggregate item's name and a literal's keyword are upper-cased: ASCII text by the ASCII letters
// alone, any other text by the full Unicode mapping, where letters outside ASCII can become ASCII ones.
#include "sql/commands/aggregate.hpp"

#include <gtest/gtest.h>

namespace vorn::sql::test {
namespace {

TEST(AggregateCallName, IsUpperCasedAsTheFullUnicodeMappingDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"count(*)", "COUNT"},
      {"Sum(v)", "SUM"},
      {"mAx (v)", "MAX"},
      {"sum_2(v)", "SUM_2"},
      {"a`z{@[(v)", "A`Z{@["},   // the characters beside the ASCII letters stay as they are
      {"\xC5\xBFum(v)", "SUM"},  // U+017F LONG S upper-cases to S
      {"m\xC4\xB1n(v)", "MIN"},  // U+0131 DOTLESS I upper-cases to I
      {"stra\xC3\x9F"
       "e(v)",
       "STRASSE"},
      {"m\xC3\xA9"
       "dian(v)",
       "M\xC3\x89"
       "DIAN"},
  };
  for (const auto& [item, name] : cases) {
    std::optional<AggregateCall> call = parse_aggregate_call(item);
    ASSERT_TRUE(call.has_value()) << item;
    EXPECT_EQ(call->name, name) << item;
  }
}

TEST(AggregateCallName, ANameThatBecomesAnAggregateIsCountedAsOne) {
  TableSchema schema("t");
  schema.add_column("v", DataType::Int, false, std::nullopt);
  const std::vector<Row> rows = {Row{0, 0, 0, {Value::make_int(2)}}, Row{0, 0, 0, {Value::make_int(3)}}};
  const QueryResult sum = evaluate_aggregate("\xC5\xBFum(v)", schema, rows);
  ASSERT_FALSE(sum.is_message()) << sum.text();
  EXPECT_EQ(sum.as_table().rows.at(0).values.at(0).to_string(), "5");
  EXPECT_EQ(evaluate_aggregate("m\xC3\xA9"
                               "dian(v)",
                               schema, rows)
                .text(),
            "Unsupported aggregate: M\xC3\x89"
            "DIAN");
}

TEST(LiteralKeyword, MatchesInAnyCase) {
  const std::pair<const char*, Value> cases[] = {
      {"true", Value::make_bool(true)},
      {"fAlSe", Value::make_bool(false)},
      {"Null", Value::null()},
      {"tru", Value::make_text("tru")},
      {"tr\xC3\xBC"
       "e",
       Value::make_text("tr\xC3\xBC"
                        "e")},
  };
  for (const auto& [item, value] : cases) {
    const Value literal = parse_literal(item);
    EXPECT_EQ(literal.kind(), value.kind()) << item;
    EXPECT_EQ(literal.to_string(), value.to_string()) << item;
  }
}

}  // namespace
}  // namespace vorn::sql::test
