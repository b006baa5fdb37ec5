/*
 * Runs the whole shell in memory and compares what it prints byte for byte. The helper run wires
 * string streams, a map as environment, a pretended terminal and a connect function into a
 * context, calls the shell's main and returns exit code and both outputs. The connection it hands
 * out is a thin front for a FakeServer owned by the test, so what was sent and whether it was
 * closed can be read after the shell has ended. Most expectations start with the shared banner
 * text, so a change to the greeting is made in one place.
 */
#include "cli/shell.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <sstream>

#include "cli/style.hpp"
#include "support/temp_dir.hpp"

namespace vorn::cli {
namespace {

using client::ClientError;
using client::ClientResult;

// Plays the server: records what the shell sends and answers from a queue ("Query OK." when it is empty).
struct FakeServer {
  // Used from the front, one per statement, and an entry may be an error. A test that queues fewer
  // answers than statements gets the default for the rest.
  std::deque<ClientResult<std::string>> answers;
  std::vector<std::string> received;
  std::optional<ConnectRequest> request;
  // When set, the connect function returns this error and no connection is made; the request is
  // recorded all the same.
  std::optional<ClientError> refusal;
  bool closed = false;
};

// The shell owns and destroys this object, so it keeps no results itself and writes them to the
// server it refers to. That server must outlive the shell run.
class FakeConnection : public ShellConnection {
 public:
  explicit FakeConnection(FakeServer& server) : server_(server) {}
  ClientResult<std::string> query(std::string_view statement) override {
    server_.received.emplace_back(statement);
    if (server_.answers.empty()) return std::string("Query OK.");
    // Copied before the pop, since a reference to the front element would dangle after it.
    auto answer = server_.answers.front();
    server_.answers.pop_front();
    return answer;
  }
  void close() override { server_.closed = true; }

 private:
  FakeServer& server_;
};

// Accepts the first `limit` bytes, then fails like a closed pipe.
class FailingBuffer : public std::streambuf {
 public:
  explicit FailingBuffer(std::size_t limit) : limit_(limit) {}

 protected:
  // No put area is ever set, so each character arrives here one at a time and the count is exact.
  // Returning eof makes the stream that writes through this buffer go bad.
  int_type overflow(int_type c) override { return written_++ < limit_ ? c : traits_type::eof(); }

 private:
  std::size_t limit_;
  std::size_t written_ = 0;
};

// The defaults describe redirected output with no known width, which is why tests without a
// Terminal expect neither colours nor narrowed tables.
struct Terminal {
  bool is_terminal = false;  // standard output
  std::optional<std::size_t> columns;
  bool stderr_is_terminal = false;
};

// Plays the line editor: hands out its lines and records the prompts it was asked to draw.
class FakeEditor : public LineReader {
 public:
  explicit FakeEditor(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  std::optional<std::string> read_line(std::string_view prompt) override {
    // Recorded before the check for remaining lines, so the prompt that meets the end of the input
    // counts as well: two lines give three prompts.
    prompts.emplace_back(prompt);
    if (lines_.empty()) return std::nullopt;
    std::string line = lines_.front();
    lines_.pop_front();
    return line;
  }
  std::vector<std::string> prompts;

 private:
  std::deque<std::string> lines_;
};

struct ShellRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// With out_override the shell writes to that stream and the returned out stays empty. With an
// editor the context carries both sources, and the shell is expected to take its lines from the
// editor and leave the input text unread.
ShellRun run(const std::string& input, FakeServer& server,
             std::map<std::string, std::string> environment = {}, Terminal terminal = {},
             std::ostream* out_override = nullptr, LineReader* editor = nullptr) {
  std::istringstream in(input);
  std::ostringstream out, err;
  // Filled by position, so the entries must stay in the order of the fields. The context refers to
  // the local streams and to the caller's server, which is sound because main returns before they
  // go away.
  const ShellContext context{
      in,
      out_override ? *out_override : out,
      err,
      [environment](std::string_view name) -> std::optional<std::string> {
        const auto it = environment.find(std::string(name));
        if (it == environment.end()) return std::nullopt;
        return it->second;
      },
      terminal.is_terminal,
      [terminal] { return terminal.columns; },
      [&server](const ConnectRequest& request) -> ClientResult<std::unique_ptr<ShellConnection>> {
        server.request = request;
        if (server.refusal) return *server.refusal;
        return std::unique_ptr<ShellConnection>(std::make_unique<FakeConnection>(server));
      },
      terminal.stderr_is_terminal,
      editor,
  };
  ShellRun result;
  result.exit_code = cli::main(context);
  result.out = out.str();
  result.err = err.str();
  return result;
}

// Parentheses are needed: with braces, 50 and '-' would be taken as two characters and give the
// text 2-.
const std::string kRule(50, '-');
// Ends where the shell waits for the connection, because a refused connection leaves exactly this
// much on standard output. It begins by clearing the screen and moving the cursor to the top left.
const std::string kConnecting = "\x1b[2J\x1b[1;1H" + kRule +
                                "\n  VornDB CLI v12.5\n  Powered by vorndb-client\n"
                                "  Type 'help' for commands or 'exit' to quit.\n" +
                                kRule + "\nConnecting to 127.0.0.1:8888 as admin... ";
// Built from the constants above, which works because objects in one source file are initialised
// in the order of their definitions.
const std::string kBanner = kConnecting + "Success!\n✓ Connected via TLS 1.3\n\n";
const std::string kOneRow = R"({"data":[["1"]],"headers":["a"],"type":"table"})";

// Exit needs no semicolon, may be surrounded by blanks and is matched without regard to case; the
// statement after it is not sent. Answers appear right behind the prompt because the input is not
// echoed here. The request at the end shows the defaults used with an empty environment.
TEST(Shell, RunsStatementsAndLeavesOnExit) {
  FakeServer server;
  server.answers = {std::string("Query OK."), kOneRow};
  const ShellRun run_result = run("SELECT 1;\nSELECT\n1;\n  Exit \nSELECT 2;\n", server);
  EXPECT_EQ(run_result.exit_code, 0);
  EXPECT_EQ(run_result.out, kBanner +
                                "vorndb> Query OK.\n"
                                "vorndb>     -> ┌───┐\n│ a │\n╞═══╡\n│ 1 │\n└───┘\n1 row in set\n"
                                "vorndb> Bye!\n");
  EXPECT_EQ(run_result.err, "");
  // The second statement's lines are joined with a line feed, so that a comment would end with its line.
  EXPECT_EQ(server.received, (std::vector<std::string>{"SELECT 1", "SELECT\n1"}));
  EXPECT_TRUE(server.closed);
  ASSERT_TRUE(server.request);
  EXPECT_EQ(server.request->host, "127.0.0.1");
  EXPECT_EQ(server.request->port, 8888);
  EXPECT_EQ(server.request->user, "admin");
  EXPECT_EQ(server.request->password, "pelto");
  EXPECT_EQ(server.request->trust_anchor, "certs/server.crt");
}

// An answer becomes a table when headers and data are both arrays, even without a type; other JSON
// is printed as it came. In the last case the number 1 is no string and leaves its cell blank, and
// the element that is no array gets no row but still counts in the 2 rows.
TEST(Shell, PrintsEachKindOfAnswer) {
  struct Case {
    std::string answer;
    std::string printed;
  };
  const Case cases[] = {
      {"", ""},
      {"Query OK. 1 rows affected.", "Query OK. 1 rows affected.\n"},
      {"42", "42\n"},
      {R"({"headers":["a"]})", "{\"headers\":[\"a\"]}\n"},
      {R"({"headers":"a","data":[]})", "{\"headers\":\"a\",\"data\":[]}\n"},
      {R"({"data":[],"headers":["a"],"type":"table"})", "Empty set\n"},
      {R"({"data":[["1"],["2"],["3"]],"headers":["a"],"type":"table"})",
       "┌───┐\n│ a │\n╞═══╡\n│ 1 │\n├╌╌╌┤\n│ 2 │\n├╌╌╌┤\n│ 3 │\n└───┘\n3 rows in set\n"},
      {R"({"data":[[1,"b"],"skipped"],"headers":["a","b"]})",
       "┌───┬───┐\n│ a ┆ b │\n╞═══╪═══╡\n│   ┆ b │\n└───┴───┘\n2 rows in set\n"},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.answers = {c.answer};
    // The last prompt is the one that meets the end of the input.
    EXPECT_EQ(run("SELECT x;\n", server).out, kBanner + "vorndb> " + c.printed + "vorndb> ") << c.answer;
  }
}

// The order of precedence can be read from the mixed cases: CLICOLOR_FORCE with a value other than
// 0 wins over NO_COLOR and over a missing terminal. Next, NO_COLOR switches colours off by being
// present, even when empty, and so does CLICOLOR=0. Otherwise the terminal decides, so CLICOLOR=1
// does not bring colours to a pipe.
TEST(Shell, ColoursFollowTheUsualSwitches) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool is_terminal;
    bool colours;
  };
  const Case cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{{"CLICOLOR", "0"}}, true, false},
      {{{"CLICOLOR", "1"}}, false, false},
      {{{"NO_COLOR", "1"}}, true, false},
      {{{"NO_COLOR", ""}}, true, false},
      {{{"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false, true},
      {{{"CLICOLOR_FORCE", "0"}}, true, true},
      {{{"CLICOLOR_FORCE", "0"}}, false, false},
  };
  for (const Case& c : cases) {
    const auto environment = [&](std::string_view name) -> std::optional<std::string> {
      const auto it = c.environment.find(std::string(name));
      return it == c.environment.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    EXPECT_EQ(colours_enabled(environment, c.is_terminal), c.colours)
        << testing::PrintToString(c.environment) << " terminal " << c.is_terminal;
  }
}

// The error goes to standard error, so on standard output the prompt for BAD is directly followed
// by the next prompt. The line with only a semicolon ends the statement and adds nothing to it,
// hence SELECT without a line feed.
TEST(Shell, ColouredSessionOnATerminal) {
  FakeServer server;
  server.answers = {kOneRow, std::string("ok"), ClientError::protocol("Syntax")};
  const ShellRun r = run("SELECT 1;\nSELECT\n;\nBAD;\n", server, {}, Terminal{true, 80, true});
  const std::string prompt = "\x1b[1;92mvorndb> \x1b[0m";
  const std::string more = "\x1b[1;32m    -> \x1b[0m";
  const std::string rule = "\x1b[94m" + kRule + "\x1b[0m";
  EXPECT_EQ(r.out, "\x1b[2J\x1b[1;1H" + rule +
                       "\n  \x1b[1;36mVornDB CLI\x1b[0m v12.5\n  Powered by vorndb-client\n" +
                       "  Type 'help' for commands or 'exit' to quit.\n" + rule +
                       "\nConnecting to 127.0.0.1:8888 as admin... \x1b[1;32mSuccess!\x1b[0m\n"
                       "✓ Connected via TLS 1.3\n\n" +
                       prompt +
                       "┌───┐\n│ \x1b[1;36ma\x1b[0m │\n╞═══╡\n│ 1 │\n└───┘\n\x1b[1m1\x1b[0m row in set\n" +
                       // The end of the input on a terminal ends the last prompt's line.
                       prompt + more + "\x1b[32mok\x1b[0m\n" + prompt + prompt + "\n");
  EXPECT_EQ(r.err, "\x1b[1;31mERROR:\x1b[0m Protocol Error: Syntax\n");
  EXPECT_EQ(server.received, (std::vector<std::string>{"SELECT 1", "SELECT", "BAD"}));
}

TEST(Shell, TablesAreNarrowedOnlyOnATerminal) {
  const std::string answer = R"({"data":[["one two three"]],"headers":["a"],"type":"table"})";
  struct Case {
    Terminal terminal;
    std::string table;
  };
  // Borders and padding take 4 columns. At 14 that leaves 10, enough for one two but not for the
  // whole text. At 7 it would leave 3, so the row is printed as name and value, where a and its
  // separator also take 4 and three is broken into thr and ee. Without a terminal the width of 7
  // is ignored and the table takes its natural 13 + 4 = 17.
  const Case cases[] = {
      {{true, 14},
       "┌────────────┐\n│ a          │\n╞════════════╡\n│ one two    │\n│ three      │\n└────────────┘"},
      // Narrower than a readable column: the row as lines of name and value.
      {{true, 7}, "── 1 ──\na | one\n  | two\n  | thr\n  | ee"},
      {{false, 7},
       "┌───────────────┐\n│ a             │\n╞═══════════════╡\n│ one two three │\n└───────────────┘"},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.answers = {answer};
    const ShellRun r = run("SELECT x;\n", server, {{"NO_COLOR", "1"}}, c.terminal);
    const std::string end_of_input = c.terminal.is_terminal ? "\n" : "";
    EXPECT_EQ(r.out, kBanner + "vorndb> " + c.table + "\n1 row in set\nvorndb> " + end_of_input);
  }
}

// Exactly one of the two streams is a terminal in each case, which shows that the colours of one
// do not depend on the other.
TEST(Shell, StandardErrorColoursFollowStandardError) {
  struct Case {
    Terminal terminal;
    std::string prompt;
    std::string error;
  };
  const Case cases[] = {
      {{false, std::nullopt, true}, "vorndb> ", "\x1b[1;31mERROR:\x1b[0m Protocol Error: no\n"},
      {{true, 80, false}, "\x1b[1;92mvorndb> \x1b[0m", "ERROR: Protocol Error: no\n"},
  };
  for (const Case& c : cases) {
    FakeServer server;
    server.answers = {ClientError::protocol("no")};
    const ShellRun r = run("BAD;\n", server, {}, c.terminal);
    // Two prompts in a row, since the error between them went to the other stream.
    EXPECT_TRUE(r.out.ends_with(c.prompt + c.prompt + (c.terminal.is_terminal ? "\n" : ""))) << r.out;
    EXPECT_EQ(r.err, c.error);
  }
}

// The input stops inside a statement, so the line to be ended is that of the continuation prompt.
// On a terminal the line feed keeps whatever is printed next from starting behind it.
TEST(Shell, EndOfInputEndsTheLineOnlyOnATerminal) {
  for (const bool is_terminal : {false, true}) {
    FakeServer server;
    const ShellRun r = run("SELECT\n", server, {{"NO_COLOR", "1"}}, Terminal{is_terminal, 80});
    EXPECT_EQ(r.out, kBanner + "vorndb>     -> " + (is_terminal ? "\n" : "")) << is_terminal;
  }
}

TEST(Shell, LineEditorDrawsThePromptsAndGivesTheLines) {
  FakeServer server;
  // The editor's lines differ from the input text on purpose: the statement that reaches the
  // server tells which source was read.
  FakeEditor editor({"SELECT", "1;"});
  const ShellRun r = run("SELECT 'never read';\n", server, {}, Terminal{true, 80}, nullptr, &editor);
  EXPECT_EQ(editor.prompts, (std::vector<std::string>{"\x1b[1;92mvorndb> \x1b[0m", "\x1b[1;32m    -> \x1b[0m",
                                                      "\x1b[1;92mvorndb> \x1b[0m"}));
  EXPECT_EQ(server.received, std::vector<std::string>{"SELECT\n1"});
  // The prompts are the editor's to draw; the end of the input still ends the line.
  EXPECT_TRUE(r.out.ends_with("Connected via TLS 1.3\n\n\x1b[32mQuery OK.\x1b[0m\n\n")) << r.out;
}

TEST(Shell, ByteOrderMarkAtTheStartOfTheInputIsSkipped) {
  FakeServer server;
  // The mark at the start is dropped, while the same three bytes inside the string are data and
  // must reach the server. The literal is split after the first mark because the C of CREATE is a
  // hex digit and would extend the escape.
  const ShellRun r =
      run("\xEF\xBB\xBF"
          "CREATE TABLE t (a INT);\r\nSELECT '\xEF\xBB\xBF';\r\nexit\r\n",
          server);
  EXPECT_EQ(server.received, (std::vector<std::string>{"CREATE TABLE t (a INT)", "SELECT '\xEF\xBB\xBF'"}));
  EXPECT_TRUE(r.out.ends_with("Bye!\n")) << r.out;
}

// Text from the server must not steer the terminal: it could otherwise change the title or clear
// the screen. Line feeds in a plain answer stay, other control characters become visible text,
// including U+009B, which arrives as the two bytes C2 9B.
TEST(Shell, ControlCharactersFromTheServerAreShownEscaped) {
  FakeServer server;
  server.answers.emplace_back(
      std::string("title\x1b]0;owned\x07 cleared\x1b[2J\r\b\x7f\xC2\x9B done\nnext line"));
  server.answers.emplace_back(ClientError::protocol("bad\x1b[31m red"));
  // Here the control characters are JSON escapes and exist only after parsing, so escaping the raw
  // answer would miss them. It must also come before the layout: the cell is 17 characters wide
  // once escaped, and the border is 17 + 2.
  server.answers.emplace_back(
      std::string(R"({"data":[["\u001b[2Jx\rv\u0085"]],"headers":["h\u0007"],"type":"table"})"));
  const ShellRun r = run("A;\nB;\nC;\n", server, {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.out,
            kBanner +
                "vorndb> title\\x1b]0;owned\\x07 cleared\\x1b[2J\\r\\x08\\x7f\\u009b done\nnext line\n" +
                "vorndb> vorndb> "
                "┌───────────────────┐\n"
                "│ h\\x07             │\n"
                "╞═══════════════════╡\n"
                "│ \\x1b[2Jx\\rv\\u0085 │\n"
                "└───────────────────┘\n"
                "1 row in set\nvorndb> ");
  EXPECT_EQ(r.err, "ERROR: Protocol Error: bad\\x1b[31m red\n");
}

// The error text starts with a line feed because the cursor still stands behind the unfinished
// Connecting line on standard output.
TEST(Shell, ConnectionFailureEndsTheShellWithAFailureCode) {
  FakeServer server;
  server.refusal = ClientError::io("Connection refused");
  const ShellRun r = run("SELECT 1;\n", server);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kConnecting);
  EXPECT_EQ(r.err, "\nConnection Failed: IO Error: Connection refused\n");
  EXPECT_TRUE(server.received.empty());
}

TEST(Shell, PasswordAndTrustAnchorComeFromTheEnvironment) {
  FakeServer server;
  // Empty input is enough, since the shell connects before it needs a first line.
  run("", server,
      {{"VORNDB__SHELL__PASSWORD", "s3cret"}, {"VORNDB__SHELL__TRUST_ANCHOR", "/etc/vorndb/ca.pem"}});
  ASSERT_TRUE(server.request);
  EXPECT_EQ(server.request->password, "s3cret");
  EXPECT_EQ(server.request->trust_anchor, "/etc/vorndb/ca.pem");
}

// A statement without its semicolon may be incomplete, so it is not sent at the end of the input.
// Bye! belongs to the exit command, but the connection is closed in either case.
TEST(Shell, EndOfInputClosesWithoutByeAndDropsThePendingStatement) {
  FakeServer server;
  const ShellRun r = run("SELECT\n", server);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kBanner + "vorndb>     -> ");
  EXPECT_TRUE(server.received.empty());
  EXPECT_TRUE(server.closed);
}

// Inside a script, exit and SOURCE have no special meaning and go to the server as ordinary text,
// so a script cannot end the shell or start another script. An error does not stop the script
// either: the statement after the failing one still runs and gets the default answer, as three are
// queued for four statements.
TEST(Shell, SourceRunsEveryStatementOfTheScriptAsText) {
  test::TempDir dir;
  // The capital S checks that the path keeps its case although the keyword is accepted in lower
  // case.
  const std::string path = (dir / "Setup.sql").string();
  test::write_file(path, "INSERT INTO t VALUES (1);\n-- note\nSELECT * FROM t;\nexit;\nSOURCE other.sql;\n");
  FakeServer server;
  server.answers = {std::string("one"), std::string("two"), ClientError::protocol("three")};
  const ShellRun r = run("source '" + path + "';\n", server);
  EXPECT_EQ(r.out,
            kBanner + "vorndb> Reading script: " + path +
                "\nRunning: INSERT INTO t VALUES (1)\none\nRunning: SELECT * FROM t\ntwo\nRunning: exit\n"
                "Running: SOURCE other.sql\nQuery OK.\nScript execution finished.\nvorndb> ");
  EXPECT_EQ(r.err, "ERROR: Protocol Error: three\n");
  EXPECT_EQ(server.received, (std::vector<std::string>{"INSERT INTO t VALUES (1)", "SELECT * FROM t", "exit",
                                                       "SOURCE other.sql"}));
}

// Without a blank after the keyword there is no path and the usage is shown; with one, the path is
// empty and reading it fails. The SELECT after each case proves that the shell still takes
// statements.
TEST(Shell, SourceProblemsArePrintedAndTheShellGoesOn) {
  test::TempDir dir;
  const std::string bad = (dir / "bad.sql").string();
  test::write_file(bad, "SELECT '\xFF';");
  struct Case {
    std::string line;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"SOURCE;", "", "Usage: SOURCE 'path/to/file.sql';\n"},
      {"SOURCE ;", "Reading script: \n", "Failed to read file: No such file or directory\n"},
      {"SOURCE \"" + bad + "\";", "Reading script: " + bad + "\n",
       "Failed to read file: stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    FakeServer server;
    const ShellRun r = run(c.line + "\nSELECT 1;\n", server);
    EXPECT_EQ(r.out, kBanner + "vorndb> " + c.out + "vorndb> Query OK.\nvorndb> ") << c.line;
    EXPECT_EQ(r.err, c.err) << c.line;
    EXPECT_EQ(server.received, std::vector<std::string>{"SELECT 1"}) << c.line;
  }
}

TEST(Shell, StatementOfOnlyCommentsOrBlanksIsNotSent) {
  FakeServer server;
  std::ostringstream out, err;
  // Calls the function directly instead of running the shell, so no prompt loop or line joining
  // touches the text first. The outer blanks of the third statement are removed, the one before
  // FROM is kept.
  ShellOutput output(out, err, false, false, false, nullptr);
  FakeConnection connection(server);
  execute_and_print(connection, "  \n ", output);
  execute_and_print(connection, "-- a\n  -- b", output);
  execute_and_print(connection, " SELECT 1\n-- why\n FROM t ", output);
  // The kept lines are joined with line feeds (each kept as it was).
  EXPECT_EQ(server.received, std::vector<std::string>{"SELECT 1\n FROM t"});
}

TEST(Shell, UnwritableStandardOutputEndsWithExitCode101) {
  // The 8 is the length of the first prompt, so the second limit lets the banner and that prompt
  // through and fails at the first byte of the answer. Sizes are in bytes, as the buffer counts
  // them, so the check mark in the banner counts as three.
  for (const std::size_t limit :
       {std::size_t{0}, kBanner.size() + 8}) {  // in the banner; at the first answer
    FakeServer server;
    FailingBuffer buffer(limit);
    std::ostream broken(&buffer);
    const ShellRun r = run("SELECT 1;\nSELECT 2;\n", server, {}, {}, &broken);
    EXPECT_EQ(r.exit_code, 101) << limit;
    EXPECT_EQ(r.err, "Error: cannot write to standard output\n") << limit;
    // At most the first statement may have been sent: once its answer cannot be shown, the shell
    // must stop and not go on to run the second one unseen.
    EXPECT_LE(server.received.size(), 1u) << limit;
  }
}

}  // namespace
}  // namespace vorn::cli
