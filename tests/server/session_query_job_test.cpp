#include "lib/query_job.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "catalog/system_catalog.hpp"
#include "support/temp_dir.hpp"

namespace vorn::server {
namespace {

sql::EngineOptions without_flusher() {
  sql::EngineOptions options;
  options.run_flusher = false;
  return options;
}

class QueryJob : public ::testing::Test {
 protected:
  QueryJob()
      : engine_(std::make_shared<sql::GuardedCatalog>(SystemCatalog::open(dir_.path(), "pelto")), dir_.path(),
                without_flusher()) {}

  // Runs the statement on the kept session and returns the answer's packet.
  protocol::Packet run(const std::string& text) {
    auto [changed, result] = run_query(text, session_, engine_);
    session_ = std::move(changed);
    return encode_answer(result);
  }

  test::TempDir dir_;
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

TEST(RowsToStrings, GivesTheDisplayTextOfEveryValueInColumnOrder) {
  std::vector<Row> rows(2);
  rows[0].values = {Value::null(), Value::make_int(-3), Value::make_text("x")};
  EXPECT_EQ(rows_to_strings(rows), (std::vector<std::vector<std::string>>{{"NULL", "-3", "x"}, {}}));
}

}  // namespace
}  // namespace vorn::server
