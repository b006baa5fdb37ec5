// CREATE TABLE, DROP TABLE, SHOW TABLES and DESCRIBE on the session's current database.
#include <set>
#include <shared_mutex>

#include "sql/commands/ddl.hpp"
#include "sql/commands/quoted_name.hpp"
#include "sql/engine/database_loader.hpp"
#include "sql/engine/engine.hpp"
#include "storage/column_file.hpp"
#include "storage/file_io.hpp"
#include "storage/folder_copy.hpp"
#include "storage/primary_index.hpp"
#include "types/log_event.hpp"

namespace vorn::sql {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoDatabase = "Error: No database selected.";
constexpr std::string_view kNotLoaded = "Error: Database not loaded.";
constexpr std::string_view kLogTarget = "vorndb::sql::engine";

QueryResult message(std::string_view text) { return QueryResult::message(std::string(text)); }

Row text_row(std::initializer_list<std::string_view> cells) {
  Row row;
  for (std::string_view cell : cells) row.values.push_back(Value::make_text(std::string(cell)));
  return row;
}

// The first rule the column list breaks, in statement order: a repeated name, a SERIAL column that is not
// the primary key; then more than one primary key.
std::optional<std::string> column_list_error(const std::vector<ColumnDef>& columns) {
  std::set<std::string_view> seen;
  int primary_keys = 0;
  for (const ColumnDef& column : columns) {
    if (!seen.insert(column.name).second)
      return "Error: Duplicate column name " + in_quotes(column.name) + ".";
    if (column.is_primary) {
      ++primary_keys;
    } else if (column.data_type == DataType::Serial) {
      return "Error: SERIAL column must be defined as PRIMARY KEY.";
    }
  }
  if (primary_keys > 1) return "Error: Multiple primary keys defined.";
  return std::nullopt;
}

// A new table starts from an empty folder: files left by an earlier table of the same name (a folder that
// DROP TABLE could not remove, or one a database folder brought along) never become its rows or keys.
Status make_empty_table_folder(const fs::path& folder) {
  if (io::exists(folder)) {
    if (Status s = io::remove_all(folder); !s) return s;
  }
  return io::create_directories(folder);
}

QueryResult io_error(const Status& status) { return message("Error: IO Error: " + status.message()); }

}  // namespace

QueryResult execute_create_table(Engine& engine, const Session& session, stmt::CreateTable&& statement) {
  if (!session.current_db) return message(kNoDatabase);
  const std::string& db_name = *session.current_db;
  if (!engine.catalog().lock()->database_exists(db_name)) return message("Error: Database not found.");
  // Loaded the way USE loads it (a database folder never comes into being here: a DROP DATABASE running
  // meanwhile leaves it gone).
  if (Status s = engine.load_database(db_name); !s)
    return message("Error: Failed to load database: " + s.message());

  const Engine::MapExclusive map = engine.lock_map_exclusive();
  std::shared_ptr<LoadedDatabase> db = engine.find_database(map, db_name);
  if (!db) return message("Error: Database not found.");
  const std::string& name = statement.name;
  if (db->tables(map).get_table(name)) return message("Error: Table " + in_quotes(name) + " already exists.");
  if (std::optional<std::string> error = column_list_error(statement.columns)) return message(*error);

  TableSchema schema(name);
  for (ColumnDef& column : statement.columns) {
    schema.add_column(std::move(column.name), column.data_type, column.is_primary, std::move(column.foreign));
  }
  const fs::path folder = storage::table_folder_path(db->folder(), name);
  // A folder left by a dropped table of this name marks a log that may still hold that table's records
  // (DROP TABLE removes the folder only once the log is rewritten without them): they go first, so a replay
  // never gives them to the new table.
  if (io::exists(folder)) {
    if (Status s = engine.drop_table_data(map, *db, name); !s) return io_error(s);
  }
  if (Status s = make_empty_table_folder(folder); !s) return io_error(s);
  if (schema.primary_key_index()) {
    storage::PrimaryIndex fresh;
    fresh.path = folder / "primary.idx";
    if (Status s = fresh.write(); !s) {
      (void)io::remove_all(folder);
      return io_error(s);
    }
  }
  if (Status s = db->tables(map).save_with_table(std::move(schema)); !s) {
    // The table exists when the new catalog took the old one's place (only the folder sync failed).
    if (!db->tables(map).get_table(name)) (void)io::remove_all(folder);
    return io_error(s);
  }
  return message("Query OK. Table " + in_quotes(name) + " created.");
}

QueryResult execute_drop_table(Engine& engine, const Session& session, stmt::DropTable&& statement) {
  if (!session.current_db) return message(kNoDatabase);
  const Engine::MapExclusive map = engine.lock_map_exclusive();
  std::shared_ptr<LoadedDatabase> db = engine.find_database(map, *session.current_db);
  if (!db) return message(kNotLoaded);
  const std::string& name = statement.name;
  if (!db->tables(map).get_table(name)) return message("Error: Unknown table " + in_quotes(name) + ".");
  // The catalog loses the table before the log loses its records: at every step where the statement can
  // stop, either the catalog still lists the table and the log holds all of its pending changes, or the
  // table is gone for good (a replay drops records of tables the catalog does not list).
  const Status unlisted = db->tables(map).save_without_table(name);
  if (db->tables(map).get_table(name)) return io_error(unlisted);
  // Then the log is rewritten without the table's records, so a later table of the same name never
  // receives them in a replay. When that fails, the table folder stays as the mark that makes CREATE TABLE
  // of the name rewrite the log first; the drop itself stands.
  const Status rewritten = engine.drop_table_data(map, *db, name);
  if (rewritten) {
    (void)io::remove_all(storage::table_folder_path(db->folder(), name));
  } else {
    db->memtable().erase_table(name);
    db->erase_table_data(map, name);
    VORN_LOG(log::Level::Warn, kLogTarget, "DROP TABLE left the table's records in the log",
             log::Field::text("db", db->name()), log::Field::text("table", name),
             log::Field::text("error", rewritten.message()));
  }
  if (!unlisted) return io_error(unlisted);
  return message("Query OK. Table " + in_quotes(name) + " dropped.");
}

QueryResult execute_show_tables(Engine& engine, const Session& session) {
  if (!session.current_db) return message(kNoDatabase);
  const Engine::MapShared map = engine.lock_map_shared();
  std::shared_ptr<LoadedDatabase> db = engine.find_database(map, *session.current_db);
  if (!db) return message(kNotLoaded);
  std::vector<Row> rows;
  // The catalog's map is ordered by the names' bytes.
  for (const auto& [table, schema] : db->tables(map).tables()) rows.push_back(text_row({table}));
  return QueryResult::table({"Tables_in_" + *session.current_db}, std::move(rows));
}

QueryResult execute_describe(Engine& engine, const Session& session, stmt::Describe&& statement) {
  if (!session.current_db) return message(kNoDatabase);
  const Engine::MapShared map = engine.lock_map_shared();
  std::shared_ptr<LoadedDatabase> db = engine.find_database(map, *session.current_db);
  if (!db) return message(kNotLoaded);
  const TableSchema* schema = db->tables(map).get_table(statement.table);
  if (!schema) return message("Error: Table " + in_quotes(statement.table) + " does not exist.");
  std::vector<Row> rows;
  for (const ColumnDef& column : schema->columns) {
    rows.push_back(
        text_row({column.name, data_type_upper_name(column.data_type), column.is_primary ? "PRI" : ""}));
  }
  return QueryResult::table({"Field", "Type", "Key"}, std::move(rows));
}

}  // namespace vorn::sql
