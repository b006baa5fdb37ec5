// CREATE USER, DROP USER, CREATE DATABASE, DROP DATABASE, USE and SHOW DATABASES.

#include "catalog/password_hash.hpp"
#include "sql/commands/ddl.hpp"
#include "sql/commands/quoted_name.hpp"
#include "sql/engine/db_info.hpp"
#include "sql/engine/engine.hpp"
#include "storage/dropped_folder.hpp"
#include "storage/file_io.hpp"
#include "storage/file_replace.hpp"
#include "storage/folder_copy.hpp"

namespace vorn::sql {

namespace {

constexpr std::string_view kAdmin = "admin";
constexpr std::string_view kSystemDatabase = "system";

QueryResult message(std::string text) { return QueryResult::message(std::move(text)); }

bool is_admin(const Session& session) { return session.user && *session.user == kAdmin; }

bool is_listed(Engine& engine, std::string_view name) {
  return engine.catalog().lock()->database_exists(name);
}

}  // namespace

QueryResult execute_create_user(Engine& engine, const Session& session, stmt::CreateUser&& statement) {
  if (!is_admin(session)) return message("Error: Access Denied. Only 'admin' can create users.");
  const std::string& name = statement.username;
  // The ~20 ms hash runs before the catalog mutex is taken: logins take that mutex too.
  Result<std::string> hash = hash_password(statement.password);
  if (!hash) return message("Error: Failed to create user " + in_quotes(name) + ": " + hash.error());
  Status created = Status::ok();
  {
    const CatalogAccess catalog = engine.catalog().lock();
    if (catalog->has_user(name)) return message("Error: User " + in_quotes(name) + " already exists.");
    created = catalog->create_user_with_hash(name, std::move(*hash));
  }
  if (!created) return message("Error: Failed to create user " + in_quotes(name) + ": " + created.message());
  return message("Query OK. User " + in_quotes(name) + " created.");
}

QueryResult execute_drop_user(Engine& engine, const Session& session, stmt::DropUser&& statement) {
  if (!is_admin(session)) return message("Error: Access Denied. Only 'admin' can drop users.");
  const std::string& name = statement.username;
  if (name == kAdmin) return message("Error: Cannot drop the root 'admin' user.");
  Status dropped = Status::ok();
  {
    const CatalogAccess catalog = engine.catalog().lock();
    if (!catalog->has_user(name)) return message("Error: User " + in_quotes(name) + " not found.");
    dropped = catalog->drop_user(name);
  }
  if (!dropped) return message("Error: Failed to drop user " + in_quotes(name) + ": " + dropped.message());
  return message("Query OK. User " + in_quotes(name) + " dropped.");
}

QueryResult execute_create_database(Engine& engine, stmt::CreateDatabase&& statement) {
  const std::string& name = statement.name;
  // Held to the end: no BACKUP into this folder and no DROP of this name runs meanwhile.
  const FolderClaim claim(engine.folder_claims(), name);
  if (is_listed(engine, name)) return message("Error: Database " + in_quotes(name) + " already exists.");
  const std::filesystem::path folder = engine.database_folder(name);
  const bool existed = io::exists(folder);
  Status created = io::create_directories(folder);
  if (created && !existed) created = io::sync_parent(folder);
  if (!created) return message("Error: Failed to create directory: " + created.message());
  // A folder made here goes again when the database cannot be listed; one taken over stays as it was.
  auto fail = [&](std::string text) {
    if (!existed) (void)io::remove_all(folder);
    return message(std::move(text));
  };
  if (Status s = write_db_info(folder, name, kStandardDbType, "User Database"); !s)
    return fail("Error: Failed to write db_info.json: " + s.message());
  Status listed = Status::ok();
  {
    const CatalogAccess catalog = engine.catalog().lock();
    listed = catalog->create_database(name);
    // Listed after all when the new file took the old one's place and only the folder sync failed.
    if (!listed && catalog->database_exists(name))
      return message("Error: Failed to save the database list: " + listed.message());
  }
  if (!listed) return fail("Error: Failed to save the database list: " + listed.message());
  if (Status s = engine.load_database(name, claim); !s)
    return message("Error: Failed to load database: " + s.message());
  return message("Query OK. Database " + in_quotes(name) + " created.");
}

QueryResult execute_drop_database(Engine& engine, Session& session, stmt::DropDatabase&& statement) {
  const std::string& name = statement.name;
  // Held to the end: no load, CREATE DATABASE or BACKUP of this name runs while the folder goes.
  const FolderClaim claim(engine.folder_claims(), name);
  if (!is_listed(engine, name))
    return message("Error: Can't drop database " + in_quotes(name) + "; database doesn't exist.");
  std::shared_ptr<LoadedDatabase> unloaded;
  {
    // A moment only: waits for running statements and a flush pass, then the entry goes with its pending
    // versions; the file work below runs while other statements go on.
    const Engine::MapExclusive map = engine.lock_map_exclusive();
    unloaded = engine.take_database(map, name);
  }
  if (unloaded) (void)unloaded->wal().sync();  // kept whole in case the drop cannot be written
  unloaded.reset();
  auto failed = [&](const Status& s) {
    return message("Error: Failed to drop database " + in_quotes(name) + ": " + s.message());
  };
  const std::filesystem::path folder = engine.database_folder(name);
  // A folder that a failed RESTORE left aside goes back first, so it is dropped with the rest.
  (void)storage::recover_copy_of(folder);
  // Renamed away before the name is unlisted: a crash from here on leaves a folder that no later CREATE
  // DATABASE takes over, removed (or put back, when the drop was not written) at the next start.
  if (Status s = storage::set_dropped_folder_aside(folder); !s) {
    // The database stays: a folder already renamed but not yet synced away goes back now, as the next
    // start would put it back, so USE finds it before a restart too.
    (void)storage::put_dropped_folder_back(folder);
    return failed(s);
  }
  Status unlisted = Status::ok();
  bool still_listed = false;
  {
    const CatalogAccess catalog = engine.catalog().lock();
    unlisted = catalog->remove_database(name);
    still_listed = catalog->database_exists(name);
  }
  if (still_listed) {
    (void)storage::put_dropped_folder_back(folder);
    return failed(unlisted);
  }
  if (session.current_db == name) session.current_db.reset();
  // Not durable yet (the folder sync failed): the folder stays aside for the next start to judge.
  if (!unlisted) return failed(unlisted);
  engine.for_test_folder_work("drop");
  // A folder that cannot be removed now goes at the next start; the drop stands either way.
  (void)io::remove_all(storage::dropped_folder_path(folder));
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
    const CatalogAccess catalog = engine.catalog().lock();
    for (const std::string& name : catalog->dbs()) {
      if (name == kSystemDatabase) continue;
      Row row;
      row.values.push_back(Value::make_text(name));
      rows.push_back(std::move(row));
    }
  }
  return QueryResult::table({"Database"}, std::move(rows));
}

}  // namespace vorn::sql
