#pragma once
// The blocking job of one statement: parse it, run it through the engine, and the packet of its answer.
// Jobs run on the blocking pool, each on its own copy of the connection's Session, which the connection
// takes back when the job has ended.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/packet.hpp"
#include "sql/engine/answer_limit.hpp"
#include "sql/engine/engine.hpp"
#include "sql/engine/query_result.hpp"
#include "sql/engine/session.hpp"
#include "types/row.hpp"
#include "types/value.hpp"

namespace vorn::server {

// A syntax error gives "Syntax Err: {parser's text}" without reaching the engine, with the session
// unchanged; otherwise Engine::execute decides (it may change the session).
std::pair<sql::Session, sql::QueryResult> run_query(std::string text, sql::Session session,
                                                    sql::Engine& engine);

// The display texts of a row's values, in column order (NULL is "NULL").
std::vector<std::string> row_to_strings(const std::vector<Value>& values);
std::vector<std::vector<std::string>> rows_to_strings(const std::vector<Row>& rows);

// A message as PACKET_MESSAGE with its text; a table as PACKET_DATA with the JSON table answer. An answer
// whose payload would be longer than MAX_PACKET_SIZE, which every client refuses unread, becomes the
// message kAnswerTooLarge instead; a table's text is not built beyond that size.
protocol::Packet encode_answer(const sql::QueryResult& result);
inline constexpr std::string_view kAnswerTooLarge =
    "Error: The answer is larger than 10485760 bytes, the most a packet may carry; select fewer rows or "
    "columns (LIMIT, WHERE) instead.";
// The same limit for the engine, counted as encode_answer writes the rows: a SELECT stops building rows
// once its answer passes it (sql/engine/answer_limit.hpp).
sql::AnswerLimit answer_limit();

}  // namespace vorn::server
