#include "lib/query_job.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "catalog/system_catalog.hpp"
#include "support/temp_dir.hpp"

namespace vorn::server {
namespace {

class QueryJob : public ::testing::Test {
 protected:
  QueryJob()
      : engine_(std::make_shared<sql::GuardedCatalog>(SystemCatalog::open(dir_.path(), "pelto").value()),
                dir_.path(), server_options()) {}

  // The server's answer limit, without the flusher; records how many rows each SELECT built.
  sql::EngineOptions server_options() {
    sql::EngineOptions options;
    options.run_flusher = false;
    options.answer_limit = answer_limit();
    options.for_test_rows_collected = [this](std::size_t rows) { rows_built_.push_back(rows); };
    return options;
  }

  // Runs the statement on the kept session and returns the answer's packet.
  protocol::Packet run(const std::string& text) {
    auto [changed, result] = run_query(text, session_, engine_);
    session_ = std::move(changed);
    return encode_answer(result);
  }

  test::TempDir dir_;
  std::vector<std::size_t> rows_built_;
  sql::Engine engine_;
  sql::Session session_{std::nullopt, std::string("admin")};
};

TEST_F(QueryJob, SyntaxErrorIsAMessageAndLeavesTheSessionAlone) {
  ASSERT_EQ(run("USE system").payload.empty(), false);
  const sql::Session before = session_;
  for (const char* text : {"", "SELEKT 1", "USE"}) {
    SCOPED_TRACE(text);
    protocol::Packet answer = run(text);
    EXPECT_EQ(answer.packet_type, protocol::PACKET_MESSAGE);
    EXPECT_EQ(answer.payload.rfind("Syntax Err: ", 0), 0u) << answer.payload;
    EXPECT_EQ(session_, before);
  }
  EXPECT_EQ(run("").payload, "Syntax Err: Empty statement");
}

TEST_F(QueryJob, StatementChangesTheReturnedSession) {
  run("CREATE DATABASE shop");
  EXPECT_EQ(session_.current_db, std::nullopt);
  run("USE shop");
  EXPECT_EQ(session_.current_db, std::optional<std::string>("shop"));
  EXPECT_EQ(session_.user, std::optional<std::string>("admin"));
}

TEST_F(QueryJob, TableAnswerIsTheJsonOfTheDisplayTexts) {
  run("CREATE DATABASE shop");
  run("USE shop");
  run("CREATE TABLE items (id SERIAL PRIMARY KEY, name TEXT, price DOUBLE, ok BOOL)");
  protocol::Packet inserted =
      run("INSERT INTO items (name, price, ok) VALUES ('a \"b\"\nc', 1.0, TRUE), (NULL, 2.5, FALSE)");
  ASSERT_EQ(inserted.packet_type, protocol::PACKET_MESSAGE);
  protocol::Packet answer = run("SELECT * FROM items ORDER BY id");
  EXPECT_EQ(answer.packet_type, protocol::PACKET_DATA);
  EXPECT_EQ(answer.payload, R"({"data":[["1","a \"b\"\nc","1","true"],["2","NULL","2.5","false"]],)"
                            R"("headers":["id","name","price","ok"],"type":"table"})");
  protocol::Packet empty = run("SELECT name FROM items WHERE id = 7");
  EXPECT_EQ(empty.packet_type, protocol::PACKET_DATA);
  EXPECT_EQ(empty.payload, R"({"data":[],"headers":["name"],"type":"table"})");
}

// An answer no client would read (its payload above the packet limit) becomes a message that says so; one
// of exactly the limit is still sent.
TEST(EncodeAnswer, AnAnswerAboveThePacketLimitBecomesAMessage) {
  const std::string wrapper = R"({"data":[[""]],"headers":["t"],"type":"table"})";
  auto table_of = [](std::vector<std::size_t> cell_sizes) {
    std::vector<Row> rows(cell_sizes.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
      rows[i].values = {Value::make_text(std::string(cell_sizes[i], 'v'))};
    return sql::QueryResult::table({"t"}, std::move(rows));
  };
  const std::size_t exact = protocol::MAX_PACKET_SIZE - wrapper.size();
  protocol::Packet at_limit = encode_answer(table_of({exact}));
  EXPECT_EQ(at_limit.packet_type, protocol::PACKET_DATA);
  EXPECT_EQ(at_limit.payload.size(), protocol::MAX_PACKET_SIZE);
  struct Case {
    const char* name;
    sql::QueryResult result;
  } cases[] = {
      {"one byte more", table_of({exact + 1})},
      {"many rows of 1 MiB", table_of(std::vector<std::size_t>(40, 1 << 20))},
      {"large headers", sql::QueryResult::table({std::string(protocol::MAX_PACKET_SIZE, 'h')}, {})},
      {"a long message", sql::QueryResult::message(std::string(protocol::MAX_PACKET_SIZE + 1, 'm'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    protocol::Packet answer = encode_answer(c.result);
    EXPECT_EQ(answer.packet_type, protocol::PACKET_MESSAGE);
    EXPECT_EQ(answer.payload, kAnswerTooLarge);
  }
}

// A SELECT whose rows pass the packet limit answers the encoder's message once the row that passes it is
// built, not after building them all; an answer of exactly the limit still comes whole.
TEST_F(QueryJob, ASelectStopsBuildingRowsOnceItsAnswerPassesThePacketLimit) {
  run("CREATE DATABASE shop");
  run("USE shop");
  run("CREATE TABLE big (id SERIAL PRIMARY KEY, t TEXT)");
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  auto insert = [&](std::size_t size) {
    ASSERT_EQ(run("INSERT INTO big (t) VALUES ('" + std::string(size, 'b') + "')").packet_type,
              protocol::PACKET_MESSAGE);
  };
  // {"data":[["…"],…],"headers":["t"],"type":"table"}: 42 bytes around the rows, 4 around each cell, and a
  // comma between rows; ten rows fill the packet exactly when the last holds the rest.
  const std::size_t last = protocol::MAX_PACKET_SIZE - 42 - 9 - 10 * 4 - 9 * kMiB;
  for (int i = 0; i < 9; ++i) insert(kMiB);
  insert(last);
  rows_built_.clear();
  protocol::Packet whole = run("SELECT t FROM big");
  EXPECT_EQ(whole.packet_type, protocol::PACKET_DATA);
  EXPECT_EQ(whole.payload.size(), protocol::MAX_PACKET_SIZE);
  EXPECT_EQ(rows_built_, std::vector<std::size_t>{10});

  insert(0);  // five bytes more: ,[""]
  insert(kMiB);
  rows_built_.clear();
  EXPECT_EQ(run("SELECT t FROM big").payload, kAnswerTooLarge);
  EXPECT_EQ(rows_built_, std::vector<std::size_t>{11});
  rows_built_.clear();
  // A sort that keeps every row counts them as they are built, in the order they were written; the ids'
  // cells make the tenth pass.
  EXPECT_EQ(run("SELECT * FROM big ORDER BY id DESC").payload, kAnswerTooLarge);
  EXPECT_EQ(rows_built_, std::vector<std::size_t>{10});
  EXPECT_EQ(run("SELECT id FROM big ORDER BY id DESC LIMIT 2").payload,
            R"({"data":[["12"],["11"]],"headers":["id"],"type":"table"})");
}

// A new database, table, user or backup name with a control character is refused, escaped in the answer;
// a backup name is the only one the parser lets through with one, the others are built here.
TEST_F(QueryJob, NewNamesWithControlCharactersAreRefused) {
  run("CREATE DATABASE shop");
  run("USE shop");
  EXPECT_EQ(run("BACKUP 'x\ny'").payload,
            "Error: Invalid name 'x\\ny': names may not contain control characters.");
  EXPECT_EQ(run("BACKUP 'a\x01\tb'").payload,
            "Error: Invalid name 'a\\x01\\tb': names may not contain control characters.");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x\ny"));
  const sql::Statement built[] = {
      sql::stmt::CreateDatabase{"bad\rname"},
      sql::stmt::CreateTable{"t\x7f", {}},
      sql::stmt::CreateUser{"eve\x1b[2J", "pw"},
      sql::stmt::CreateDatabase{"c1\xc2\x85"},
  };
  for (const sql::Statement& statement : built) {
    const sql::QueryResult result = engine_.execute(statement, session_);
    EXPECT_EQ(result.text().rfind("Error: Invalid name '", 0), 0u) << result.text();
  }
  EXPECT_EQ(run("BACKUP 'fine-ünïcode'").payload.rfind("Backup Successful.", 0), 0u);
  EXPECT_EQ(run("CREATE DATABASE ok2").payload, "Query OK. Database 'ok2' created.");
}

TEST(RowsToStrings, GivesTheDisplayTextOfEveryValueInColumnOrder) {
  std::vector<Row> rows(2);
  rows[0].values = {Value::null(), Value::make_int(-3), Value::make_text("x")};
  EXPECT_EQ(rows_to_strings(rows), (std::vector<std::vector<std::string>>{{"NULL", "-3", "x"}, {}}));
}

}  // namespace
}  // namespace vorn::server
