/*
 * Feeds short texts to the SQL lexer and checks the tokens that come out, mostly by comparing
 * their debug texts joined into one line. The tables of LexCase drive a single parameterized test,
 * so a new case needs only an input and its expected line. The later tests cover what such a line
 * cannot show well: escaping in debug texts, token equality, and who owns a token's bytes after
 * moves and copies.
 */
#include "sql/parser/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorn::sql {
namespace {

// The token list as the debug texts of its tokens, joined by blanks.
std::string lexed(std::string_view text) {
  // The end token is part of the list, so even an empty input gives "EOF" rather than an empty
  // text.
  std::string out;
  for (const Token& token : tokenize(text)) {
    if (!out.empty()) out += ' ';
    out += token.debug_text();
  }
  return out;
}

struct LexCase {
  const char* input;
  const char* tokens;
};
// GoogleTest finds this by argument-dependent lookup and uses it to show a failing parameter as
// its SQL text.
void PrintTo(const LexCase& c, std::ostream* out) { *out << c.input; }

class LexerCases : public testing::TestWithParam<LexCase> {};

TEST_P(LexerCases, GivesTheTokens) {
  EXPECT_EQ(lexed(GetParam().input), GetParam().tokens) << GetParam().input;
}

// Operators take the longest match from the left: "<=<>=" splits into "<=", "<>" and "=". "==" is
// no operator of its own and gives two "=". A sign is never part of a number, so "-5" is two
// tokens, and the parser sees the minus first.
INSTANTIATE_TEST_SUITE_P(
    Operators, LexerCases,
    testing::Values(LexCase{"a<>b", R"(Ident("a") Operator("<>") Ident("b") EOF)"},
                    LexCase{"x!", R"(Ident("x") Operator("!") EOF)"},
                    LexCase{"a!=1", R"(Ident("a") Operator("!=") Number("1") EOF)"},
                    LexCase{"price>=10.5", R"(Ident("price") Operator(">=") Number("10.5") EOF)"},
                    LexCase{"<=<>=", R"(Operator("<=") Operator("<>") Operator("=") EOF)"},
                    LexCase{"==", R"(Operator("=") Operator("=") EOF)"},
                    LexCase{"*+-/", R"(Operator("*") Operator("+") Operator("-") Operator("/") EOF)"},
                    LexCase{"-5", R"(Operator("-") Number("5") EOF)"},
                    LexCase{",();.", "Comma LParen RParen Semicolon Period EOF"}));

INSTANTIATE_TEST_SUITE_P(
    Comments, LexerCases,
    testing::Values(LexCase{"", "EOF"}, LexCase{"  -- note", "EOF"}, LexCase{"/* x", "EOF"},
                    LexCase{" \t\r\n", "EOF"}, LexCase{"1--2", R"(Number("1") EOF)"},
                    LexCase{"a -- c\nb", R"(Ident("a") Ident("b") EOF)"},
                    LexCase{"a // c\nb", R"(Ident("a") Ident("b") EOF)"},
                    LexCase{"a/*c*/b", R"(Ident("a") Ident("b") EOF)"},
                    LexCase{"a/**/b", R"(Ident("a") Ident("b") EOF)"},
                    LexCase{"a/*/b", R"(Ident("a") EOF)"},  // the opening star cannot close the comment
                    LexCase{"a/*/*/b", R"(Ident("a") Ident("b") EOF)"},
                    LexCase{"a/b", R"(Ident("a") Operator("/") Ident("b") EOF)"}));

// Either quote character opens a string and only the same one closes it; a missing close is
// accepted at the end of the input. There are no escapes: a doubled quote ends one string and
// starts the next, and a backslash stays a plain character. A number takes digits and periods
// without checking their count, so "1.2.3" is one token that the parser must reject. An exponent
// is not read: "1e5" is 1 followed by the name e5.
INSTANTIATE_TEST_SUITE_P(
    StringsAndNumbers, LexerCases,
    testing::Values(LexCase{"'abc", R"(String("abc") EOF)"}, LexCase{"\"name\"", R"(String("name") EOF)"},
                    LexCase{"'it''s'", R"(String("it") String("s") EOF)"},
                    LexCase{"'say \"hi\"'", R"(String("say \"hi\"") EOF)"},
                    LexCase{"\"it's\"", R"(String("it's") EOF)"}, LexCase{"''", R"(String("") EOF)"},
                    LexCase{"'a\\b'", R"(String("a\\b") EOF)"},
                    LexCase{"'-- not /* a comment'", R"(String("-- not /* a comment") EOF)"},
                    LexCase{"1.2.3", R"(Number("1.2.3") EOF)"}, LexCase{"1.", R"(Number("1.") EOF)"},
                    LexCase{"1e5", R"(Number("1") Ident("e5") EOF)"},
                    LexCase{"12abc", R"(Number("12") Ident("abc") EOF)"},
                    LexCase{".5", R"(Period Number("5") EOF)"}));

// Keywords match in any letter case, and some words share one: "boolean" gives Bool and "string"
// gives Text. Names keep their spelling. Characters that fit no token, such as "#" or "$", are
// skipped silently but still end the word before them.
INSTANTIATE_TEST_SUITE_P(
    Words, LexerCases,
    testing::Values(LexCase{"select Select SELECT", "Keyword(Select) Keyword(Select) Keyword(Select) EOF"},
                    LexCase{"boolean string", "Keyword(Bool) Keyword(Text) EOF"},
                    LexCase{"backup BackUp", "Keyword(BackUp) Keyword(BackUp) EOF"},
                    LexCase{"uuid desc end", "Keyword(UUID) Keyword(Desc) Keyword(End) EOF"},
                    LexCase{"backups Orders", R"(Ident("backups") Ident("Orders") EOF)"},
                    LexCase{"INTEGER VARCHAR", R"(Ident("INTEGER") Ident("VARCHAR") EOF)"},
                    LexCase{"naïve_1 _expr", R"(Ident("naïve_1") Ident("_expr") EOF)"},
                    LexCase{"#x", R"(Ident("x") EOF)"},
                    LexCase{"SELECT a # FROM t",
                            R"(Keyword(Select) Ident("a") Keyword(From) Ident("t") EOF)"},
                    // Full upper-casing: the long s is an S, and "ß" becomes "SS" but spells no keyword.
                    LexCase{"ſelect", "Keyword(Select) EOF"}, LexCase{"ınsert", "Keyword(Insert) EOF"},
                    LexCase{"straße", R"(Ident("straße") EOF)"},
                    LexCase{"Ⅻa", R"(Ident("Ⅻa") EOF)"},    // a letter number starts a name
                    LexCase{"a²b", R"(Ident("a²b") EOF)"},  // a numeric character continues one
                    LexCase{"²a", R"(Ident("a") EOF)"},     // but does not start one
                    LexCase{"x\u00A0€y", R"(Ident("x") Ident("y") EOF)"},
                    LexCase{"$%&:?@[]\\^`{|}~\x01", "EOF"}));

TEST(LexerDebugText, EscapesWhatIsNotPlainlyPrintable) {
  const struct {
    const char* text;
    const char* debug;
  } cases[] = {
      {"tab\there", R"(String("tab\there"))"},
      {"a\r\nb", R"(String("a\r\nb"))"},
      {"bell\x07", R"(String("bell\u{7}"))"},
      {"e\u0301", R"(String("e\u{301}"))"},             // a combining mark
      {"no\u00A0break", R"(String("no\u{a0}break"))"},  // a space other than the blank
      {"zw\u200Bsp", R"(String("zw\u{200b}sp"))"},      // a format character
      {"ünï €", R"(String("ünï €"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lexed(std::string("'") + c.text + "'"), std::string(c.debug) + " EOF") << c.text;
  }
  // The length is given because a plain C string would end at the NUL: quote, n, u, l, NUL, x,
  // quote make 7 bytes.
  EXPECT_EQ(lexed(std::string_view("'nul\0x'", 7)), R"(String("nul\0x") EOF)");
}

// These tokens are built directly, since lexing the words "boolean" and "string" gives Bool and
// Text instead of Boolean and String.
TEST(LexerDebugText, NamesEveryVariant) {
  EXPECT_EQ(Token::literal(Value::make_int(5)).debug_text(), "Literal(Int(5))");
  EXPECT_EQ(Token::keyword(Keyword::Boolean).debug_text(), "Keyword(Boolean)");
  EXPECT_EQ(Token::keyword(Keyword::String).debug_text(), "Keyword(String)");
  EXPECT_EQ(Token::ident("orders").debug_text(), R"(Ident("orders"))");
}

TEST(Lexer, IllFormedUtf8NeverReachesAToken) {
  // A stray continuation byte and a cut sequence: dropped outside strings, U+FFFD inside.
  EXPECT_EQ(lexed("a\x80"
                  "b"),
            R"(Ident("a") Ident("b") EOF)");
  // The lead byte C3 lacks its second byte and becomes one replacement character. The surrogate
  // below gives three, one for each of its bytes.
  EXPECT_EQ(lexed("'x\xC3'"), R"(String("x�") EOF)");
  EXPECT_EQ(lexed("'\xED\xA0\x80'"), R"(String("���") EOF)");  // an encoded surrogate
  EXPECT_EQ(lexed("\xF0\x9F"), "EOF");
}

// Equality needs the same variant and the same payload: case counts in names, the name a differs
// from the string a, and the integer 1 differs from the double 1.0.
TEST(Lexer, TokensCompareByVariantAndPayload) {
  EXPECT_EQ(Token::ident("a"), Token::ident("a"));
  EXPECT_NE(Token::ident("a"), Token::ident("A"));
  EXPECT_NE(Token::ident("a"), Token::string("a"));
  EXPECT_NE(Token::keyword(Keyword::Bool), Token::keyword(Keyword::Boolean));
  EXPECT_EQ(Token::literal(Value::make_double(1.0)), Token::literal(Value::make_double(1.0)));
  EXPECT_NE(Token::literal(Value::make_int(1)), Token::literal(Value::make_double(1.0)));
  EXPECT_EQ(Token::comma(), Token::comma());
}

// Owned texts (repaired strings, short and long) and borrowed ones keep their bytes through moves, copies
// and a list's regrowth; a copy owns its own text.
TEST(Lexer, TokenTextsSurviveMovesAndCopies) {
  // This must outlive the tokens, since a token may borrow its bytes from the statement. The two
  // strings with a cut sequence need repair and so cannot borrow.
  const std::string statement = "'ab\xC3' 'a long string literal of many bytes\xC3' name 'ok'";
  std::vector<Token> tokens;
  Lexer lexer(statement);
  for (Token token = lexer.next(); !token.is(TokenKind::Eof); token = lexer.next()) {
    tokens.push_back(std::move(token));
  }
  // May reallocate and so move the tokens once more, after the moves made while the list grew.
  tokens.shrink_to_fit();
  std::vector<Token> copies = tokens;
  // The originals are destroyed before the copies are read, so a copy that still pointed into an
  // original's text would show up here. The same is done to the copies below, after the
  // assignment.
  tokens.clear();
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(copies[0].text(), "ab\uFFFD");
  EXPECT_EQ(copies[1].text(), "a long string literal of many bytes\uFFFD");
  EXPECT_EQ(copies[2], Token::ident("name"));
  EXPECT_EQ(copies[3], Token::string("ok"));
  Token assigned = Token::comma();
  assigned = copies[0];
  copies.clear();
  EXPECT_EQ(assigned.debug_text(), "String(\"ab\uFFFD\")");
}

TEST(Keyword, EveryKeywordIsSpeltByItsUpperCasedName) {
  for (std::size_t i = 0; i < kKeywordCount; ++i) {
    const auto keyword = static_cast<Keyword>(i);
    // Their words lex to Bool and Text, so the round trip cannot hold for these two.
    if (keyword == Keyword::Boolean || keyword == Keyword::String) continue;
    std::string word(keyword_name(keyword));
    EXPECT_EQ(lexed(word), "Keyword(" + word + ") EOF");
  }
  EXPECT_EQ(keyword_name(Keyword::End), "End");
  // Pins the numeric values, so inserting or reordering keywords before these entries fails here.
  EXPECT_EQ(static_cast<int>(Keyword::BackUp), 14);
  EXPECT_EQ(static_cast<int>(Keyword::Login), 40);
}

}  // namespace
}  // namespace vorn::sql
