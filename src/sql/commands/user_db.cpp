// CREATE USER, DROP USER, CREATE DATABASE, DROP DATABASE, USE and SHOW DATABASES.
#include <mutex>

#include "catalog/password_hash.hpp"
#include "sql/commands/ddl.hpp"
#include "sql/commands/quoted_name.hpp"
#include "sql/engine/db_info.hpp"
#include "sql/engine/engine.hpp"
#include "storage/file_io.hpp"
#include "storage/folder_copy.hpp"

namespace vorn::sql {

namespace {

constexpr std::string_view kAdmin = "admin";
constexpr std::string_view kSystemDatabase = "system";

QueryResult message(std::string text) { return QueryResult::message(std::move(text)); }

bool is_admin(const Session& session) { return session.user && *session.user == kAdmin; }

bool is_listed(Engine& engine, std::string_view name) {
  std::lock_guard lock(engine.catalog().mutex);
  return engine.catalog().catalog.database_exists(name);
}

}  // namespace

QueryResult execute_create_user(Engine& engine, const Session& session, stmt::CreateUser&& statement) {
  if (!is_admin(session)) return message("Error: Access Denied. Only 'admin' can create users.");
  // The ~20 ms hash runs before the catalog mutex is taken: logins take that mutex too.
  Result<std::string> hash = hash_password(statement.password);
  if (!hash)
    return message("Error: Failed to create user " + in_quotes(statement.username) + ": " + hash.error());
  bool created = false;
  {
    std::lock_guard lock(engine.catalog().mutex);
    created = engine.catalog().catalog.create_user_with_hash(statement.username, std::move(*hash));
  }
  if (!created) return message("Error: User " + in_quotes(statement.username) + " already exists.");
  return message("Query OK. User " + in_quotes(statement.username) + " created.");
}

QueryResult execute_drop_user(Engine& engine, const Session& session, stmt::DropUser&& statement) {
  if (!is_admin(session)) return message("Error: Access Denied. Only 'admin' can drop users.");
  if (statement.username == kAdmin) return message("Error: Cannot drop the root 'admin' user.");
  bool dropped = false;
  {
    std::lock_guard lock(engine.catalog().mutex);
    dropped = engine.catalog().catalog.drop_user(statement.username);
  }
  if (!dropped) return message("Error: User " + in_quotes(statement.username) + " not found.");
  return message("Query OK. User " + in_quotes(statement.username) + " dropped.");
}

QueryResult execute_create_database(Engine& engine, stmt::CreateDatabase&& statement) {
  const std::string& name = statement.name;
  if (is_listed(engine, name)) return message("Error: Database " + in_quotes(name) + " already exists.");
  const std::filesystem::path folder = engine.database_folder(name);
  if (Status s = io::create_directories(folder); !s) {
    return message("Error: Failed to create directory: " + s.message());
  }
  (void)write_db_info(folder, name, kStandardDbType, "User Database");
  {
    std::lock_guard lock(engine.catalog().mutex);
    engine.catalog().catalog.create_database(name);
  }
  if (Status s = engine.load_database(name); !s)
    return message("Error: Failed to load database: " + s.message());
  return message("Query OK. Database " + in_quotes(name) + " created.");
}

QueryResult execute_drop_database(Engine& engine, Session& session, stmt::DropDatabase&& statement) {
  const std::string& name = statement.name;
  // Unlisting first, in the same step as the check, means no USE or CREATE TABLE can load the database
  // again while its folder goes.
  bool listed = false;
  {
    std::lock_guard lock(engine.catalog().mutex);
    listed = engine.catalog().catalog.remove_database(name);
  }
  if (!listed) return message("Error: Can't drop database " + in_quotes(name) + "; database doesn't exist.");
  {
    // Waits for running statements and a flush pass. The loaded entry goes with its pending versions and
    // its cached indexes and columns; a load that waited for the map finds no folder.
    std::unique_lock map_lock(engine.databases_mutex());
    engine.unload_database(name);
    // A folder that a failed RESTORE left aside goes too, instead of coming back under a new database.
    (void)storage::recover_copy_of(engine.database_folder(name));
    (void)io::remove_all(engine.database_folder(name));
  }
  if (session.current_db == name) session.current_db.reset();
  return message("Query OK. Database " + in_quotes(name) + " dropped.");
}

QueryResult execute_use(Engine& engine, Session& session, stmt::Use&& statement) {
  const std::string& name = statement.name;
  if (!is_listed(engine, name)) return message("Error: Unknown database " + in_quotes(name) + ".");
  if (Status s = engine.load_database(name); !s)
    return message("Error: Failed to load database: " + s.message());
  session.current_db = name;
  return message("Database changed to " + in_quotes(name) + ".");
}

QueryResult execute_show_databases(Engine& engine) {
  std::vector<Row> rows;
  {
    std::lock_guard lock(engine.catalog().mutex);
    for (const std::string& name : engine.catalog().catalog.dbs()) {
      if (name == kSystemDatabase) continue;
      Row row;
      row.values.push_back(Value::make_text(name));
      rows.push_back(std::move(row));
    }
  }
  return QueryResult::table({"Database"}, std::move(rows));
}

}  // namespace vorn::sql
