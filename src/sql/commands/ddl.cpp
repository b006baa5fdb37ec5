/*
 * Routes a parsed definition or backup statement to the executor for its type and returns that
 * executor's answer. The choice is made by the alternative the Statement variant holds, and the
 * statement is moved into the executors that need its contents, so the caller must not use it
 * afterwards. The session is passed only to the executors that take it.
 */
#include "sql/commands/ddl.hpp"

#include <type_traits>

#include "sql/commands/backup.hpp"

namespace vorn::sql {

QueryResult execute_ddl(Engine& engine, Statement&& statement, Session& session) {
  return std::visit(
      [&](auto&& s) -> QueryResult {
        using S = std::decay_t<decltype(s)>;
        // S has its reference stripped, since decltype(s) is a reference type and would match none
        // of these tests. For each alternative the compiler keeps only the matching branch and
        // discards the others, which would not compile with the wrong statement type. A new
        // statement kind needs its own branch here; without one it still compiles and gets the
        // internal error at the end.
        if constexpr (std::is_same_v<S, stmt::CreateUser>)
          return execute_create_user(engine, session, std::move(s));
        if constexpr (std::is_same_v<S, stmt::DropUser>)
          return execute_drop_user(engine, session, std::move(s));
        if constexpr (std::is_same_v<S, stmt::CreateDatabase>)
          return execute_create_database(engine, std::move(s));
        if constexpr (std::is_same_v<S, stmt::DropDatabase>) {
          return execute_drop_database(engine, session, std::move(s));
        }
        if constexpr (std::is_same_v<S, stmt::Use>) return execute_use(engine, session, std::move(s));
        if constexpr (std::is_same_v<S, stmt::ShowDatabases>) return execute_show_databases(engine);
        if constexpr (std::is_same_v<S, stmt::CreateTable>)
          return execute_create_table(engine, session, std::move(s));
        if constexpr (std::is_same_v<S, stmt::DropTable>)
          return execute_drop_table(engine, session, std::move(s));
        if constexpr (std::is_same_v<S, stmt::ShowTables>) return execute_show_tables(engine, session);
        if constexpr (std::is_same_v<S, stmt::Describe>)
          return execute_describe(engine, session, std::move(s));
        if constexpr (std::is_same_v<S, stmt::Backup>) return execute_backup(engine, session, std::move(s));
        if constexpr (std::is_same_v<S, stmt::Restore>) return execute_restore(engine, session, std::move(s));
        if constexpr (std::is_same_v<S, stmt::ShowBackups>) return execute_show_backups(engine);
        // INSERT, SELECT, UPDATE and DELETE have executors of their own; Engine::execute never sends them
        // here.
        return QueryResult::message("Error: Internal error: not a definition statement");
      },
      std::move(statement));
}

}  // namespace vorn::sql
