// Runs the SQL behaviour scripts of tests/sql/scripts/*.test. Each script runs three times: as written,
// with a flush pass after every statement (rows stored instead of pending), and with a clean restart after
// every statement (rows replayed from the log).
//
// Script format (records are separated by blank lines; lines starting with "#" are comments):
//   statement ok                  the statement answers a message that is not an error
//   <sql>                         (one or more lines)
//
//   statement error <message>     the statement answers exactly <message>
//   <sql>
//
//   query [rowsort]               the statement answers a table; each expected row is its cells' display
//   <sql>                         texts joined by "|" ("rowsort": rows compared in sorted order; an empty
//   ----                          expected list means no rows)
//   <row>
//
//   query headers                 as query, with the header names as the first expected line (the options
//                                 combine: "query headers rowsort"; the header line stays first)
//   flush                         one flush pass
//   restart                       a clean stop and a new engine on the same folder (the session keeps its
//                                 current database, which is loaded again)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sql/engine/engine_harness.hpp"

namespace vorn::sql::test {
namespace {

namespace fs = std::filesystem;

enum class Mode { AsWritten, FlushAfterEach, RestartAfterEach };

struct Record {
  enum class Kind { StatementOk, StatementError, Query, Flush, Restart } kind = Kind::Flush;
  int line = 0;
  std::string sql;
  std::string expected_message;
  bool rowsort = false;
  bool headers = false;
  std::vector<std::string> expected_rows;
};

std::vector<std::string> read_lines(const fs::path& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

std::vector<Record> parse_script(const fs::path& path) {
  std::vector<std::string> lines = read_lines(path);
  std::vector<Record> records;
  std::size_t i = 0;
  auto sql_block = [&](Record& record, bool until_separator) {
    while (i < lines.size() && !lines[i].empty() && !(until_separator && lines[i] == "----")) {
      record.sql += (record.sql.empty() ? "" : "\n") + lines[i++];
    }
  };
  while (i < lines.size()) {
    const std::string line = lines[i];
    if (line.empty() || line[0] == '#') {
      ++i;
      continue;
    }
    Record record;
    record.line = static_cast<int>(i + 1);
    ++i;
    if (line == "flush") {
      record.kind = Record::Kind::Flush;
    } else if (line == "restart") {
      record.kind = Record::Kind::Restart;
    } else if (line == "statement ok") {
      record.kind = Record::Kind::StatementOk;
      sql_block(record, false);
    } else if (line.rfind("statement error ", 0) == 0) {
      record.kind = Record::Kind::StatementError;
      record.expected_message = line.substr(16);
      sql_block(record, false);
    } else if (line == "query" || line.rfind("query ", 0) == 0) {
      record.kind = Record::Kind::Query;
      std::istringstream options(line.substr(5));
      for (std::string option; options >> option;) {
        if (option == "rowsort") {
          record.rowsort = true;
        } else if (option == "headers") {
          record.headers = true;
        } else {
          ADD_FAILURE() << path.filename() << ":" << i << ": unknown query option \"" << option << "\"";
        }
      }
      sql_block(record, true);
      if (i < lines.size() && lines[i] == "----") {
        ++i;
        while (i < lines.size() && !lines[i].empty()) record.expected_rows.push_back(lines[i++]);
      }
    } else {
      ADD_FAILURE() << path.filename() << ":" << i << ": unknown record \"" << line << "\"";
      continue;
    }
    records.push_back(std::move(record));
  }
  return records;
}

std::string row_text(const Row& row) {
  std::string text;
  for (std::size_t i = 0; i < row.values.size(); ++i) text += (i ? "|" : "") + row.values[i].to_string();
  return text;
}

bool is_error_text(const std::string& text) {
  return text.rfind("Error", 0) == 0 || text.rfind("Syntax Err", 0) == 0 || text.rfind("Critical", 0) == 0;
}

class ScriptRun {
 public:
  explicit ScriptRun(Mode mode) : mode_(mode) { session_.user = "admin"; }

  void run(const Record& record, const std::string& where) {
    switch (record.kind) {
      case Record::Kind::Flush:
        h_.flush();
        return;
      case Record::Kind::Restart:
        restart();
        return;
      default:
        break;
    }
    QueryResult result = execute(record.sql);
    if (record.kind == Record::Kind::StatementOk) {
      EXPECT_TRUE(result.is_message() && !is_error_text(result.text()))
          << where << record.sql << "\n  answered: " << describe(result);
    } else if (record.kind == Record::Kind::StatementError) {
      EXPECT_TRUE(result.is_message() && result.text() == record.expected_message)
          << where << record.sql << "\n  expected: " << record.expected_message
          << "\n  answered: " << describe(result);
    } else {
      check_query(record, result, where);
    }
    if (mode_ == Mode::FlushAfterEach) h_.flush();
    if (mode_ == Mode::RestartAfterEach) restart();
  }

 private:
  QueryResult execute(const std::string& text) {
    auto statement = Parser(text).parse_statement();
    if (!statement) return QueryResult::message("Syntax Err: " + statement.error());
    return h_.engine().execute(std::move(statement).value(), session_);
  }

  void restart() {
    h_.restart();
    if (session_.current_db) (void)h_.engine().load_database(*session_.current_db);
  }

  static std::string describe(const QueryResult& result) {
    if (result.is_message()) return "message \"" + result.text() + "\"";
    std::string text = "table";
    for (const Row& row : result.as_table().rows) text += "\n    " + row_text(row);
    return text;
  }

  void check_query(const Record& record, const QueryResult& result, const std::string& where) {
    if (!result.is_table()) {
      ADD_FAILURE() << where << record.sql << "\n  answered: " << describe(result);
      return;
    }
    std::vector<std::string> got;
    std::vector<std::string> expected = record.expected_rows;
    if (record.headers) {
      std::string headers;
      for (const std::string& h : result.as_table().headers) headers += (headers.empty() ? "" : "|") + h;
      got.push_back(headers);
    }
    for (const Row& row : result.as_table().rows) got.push_back(row_text(row));
    if (record.rowsort) {
      const std::size_t first_row = record.headers ? 1 : 0;
      if (got.size() > first_row) std::sort(got.begin() + first_row, got.end());
      if (expected.size() > first_row) std::sort(expected.begin() + first_row, expected.end());
    }
    EXPECT_EQ(got, expected) << where << record.sql;
  }

  Mode mode_;
  EngineHarness h_;
  Session session_;
};

std::vector<fs::path> scripts() {
  std::vector<fs::path> found;
  const fs::path folder = fs::path(VORN_SOURCE_DIR) / "tests" / "sql" / "scripts";
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    if (entry.path().extension() == ".test") found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

using ScriptCase = std::tuple<fs::path, Mode>;

class ScriptTest : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(ScriptTest, AnswersAsTheScriptSays) {
  const auto& [path, mode] = GetParam();
  std::vector<Record> records = parse_script(path);
  ASSERT_FALSE(records.empty()) << path;
  ScriptRun run(mode);
  for (const Record& record : records) {
    run.run(record, path.filename().string() + ":" + std::to_string(record.line) + ":\n  ");
    if (HasFatalFailure()) return;
  }
}

std::string case_name(const ::testing::TestParamInfo<ScriptCase>& info) {
  std::string name = std::get<0>(info.param).stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  static const char* const kModes[] = {"AsWritten", "FlushAfterEach", "RestartAfterEach"};
  return name + "_" + kModes[static_cast<int>(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Scripts, ScriptTest,
                         ::testing::Combine(::testing::ValuesIn(scripts()),
                                            ::testing::Values(Mode::AsWritten, Mode::FlushAfterEach,
                                                              Mode::RestartAfterEach)),
                         case_name);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ScriptTest);

}  // namespace
}  // namespace vorn::sql::test
