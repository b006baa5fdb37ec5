/*
 * Carries one statement from its text to the packet that answers it. run_query produces the result
 * and encode_answer turns it into a message or a JSON table, while answer_limit gives the engine
 * the same size bound, so that an oversized SELECT can stop before encoding.
 */
#include "lib/query_job.hpp"

#include "protocol/json_table.hpp"
#include "sql/parser/parser.hpp"

namespace vorn::server {

std::pair<sql::Session, sql::QueryResult> run_query(std::string text, sql::Session session,
                                                    sql::Engine& engine) {
  Result<sql::Statement> statement = sql::Parser(text).parse_statement();
  if (!statement) return {std::move(session), sql::QueryResult::message("Syntax Err: " + statement.error())};
  sql::QueryResult result = engine.execute(std::move(statement).value(), session);
  // The session is moved out only after execute has returned, because execute works on this same
  // object and may change it.
  return {std::move(session), std::move(result)};
}

std::vector<std::string> row_to_strings(const std::vector<Value>& values) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const Value& value : values) texts.push_back(value.to_string());
  return texts;
}

std::vector<std::vector<std::string>> rows_to_strings(const std::vector<Row>& rows) {
  std::vector<std::vector<std::string>> texts;
  texts.reserve(rows.size());
  for (const Row& row : rows) texts.push_back(row_to_strings(row.values));
  return texts;
}

protocol::Packet encode_answer(const sql::QueryResult& result) {
  const protocol::Packet too_large{protocol::PACKET_MESSAGE, std::string(kAnswerTooLarge)};
  if (result.is_message()) {
    // A text of exactly 10485760 bytes still goes out; one byte more is replaced.
    if (result.text().size() > protocol::MAX_PACKET_SIZE) return too_large;
    return protocol::Packet{protocol::PACKET_MESSAGE, result.text()};
  }
  const sql::QueryResult::Table& table = result.as_table();
  protocol::JsonTableWriter json(protocol::MAX_PACKET_SIZE, table.rows.size());
  for (const Row& row : table.rows) {
    // Rows are converted one at a time, so those after the first refused row cost nothing.
    if (!json.add_row(row_to_strings(row.values))) return too_large;
  }
  std::optional<std::string> text = json.finish(table.headers);
  // The headers are added last, so the answer can still prove too large after every row was
  // accepted.
  if (!text) return too_large;
  return protocol::Packet{protocol::PACKET_DATA, std::move(*text)};
}

sql::AnswerLimit answer_limit() {
  return sql::AnswerLimit{protocol::MAX_PACKET_SIZE, &protocol::json_table_size_without_rows,
                          &protocol::json_row_size, kAnswerTooLarge};
}

}  // namespace vorn::server
