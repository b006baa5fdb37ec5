#pragma once
// execute_ddl: the executor of every statement kind but INSERT, SELECT, UPDATE and DELETE. Engine::execute
// hands it the statement inside the statement's transaction; it needs neither the transaction number nor a
// snapshot, because none of these statements makes row versions. Every outcome is a QueryResult: SHOW and
// DESCRIBE answer tables, everything else a message; failures begin with "Error: ".
//
// The branches live in sql/commands/user_db.cpp (users, databases, USE, SHOW DATABASES), tables.cpp (CREATE
// and DROP TABLE, SHOW TABLES, DESCRIBE) and backup.cpp (BACKUP, RESTORE, SHOW BACKUPS).
//
// Names are compared exactly, byte for byte: the server keeps databases, tables and columns in folders and
// files named after them on a case-sensitive file system, so names that differ only in letter case never
// share a folder or a file.
//
// Locks (the engine's order, engine.hpp): the catalog mutex is taken alone for short catalog steps (CREATE
// USER hashes the password before taking it, so logins are not stalled for the hash). CREATE TABLE, DROP
// TABLE, DROP DATABASE, BACKUP and RESTORE hold the map of loaded databases exclusively; SHOW TABLES and
// DESCRIBE hold it shared; USE and CREATE DATABASE load through Engine::load_database.
#include "sql/engine/executors.hpp"
#include "sql/engine/query_result.hpp"
#include "sql/engine/session.hpp"
#include "sql/parser/statement.hpp"

namespace vorn::sql {

class Engine;

// Users and databases.
QueryResult execute_create_user(Engine& engine, const Session& session, stmt::CreateUser&& statement);
QueryResult execute_drop_user(Engine& engine, const Session& session, stmt::DropUser&& statement);
QueryResult execute_create_database(Engine& engine, stmt::CreateDatabase&& statement);
// Clears the session's current database when it is the dropped one.
QueryResult execute_drop_database(Engine& engine, Session& session, stmt::DropDatabase&& statement);
// Sets the session's current database.
QueryResult execute_use(Engine& engine, Session& session, stmt::Use&& statement);
QueryResult execute_show_databases(Engine& engine);

// Tables of the session's current database.
QueryResult execute_create_table(Engine& engine, const Session& session, stmt::CreateTable&& statement);
QueryResult execute_drop_table(Engine& engine, const Session& session, stmt::DropTable&& statement);
QueryResult execute_show_tables(Engine& engine, const Session& session);
QueryResult execute_describe(Engine& engine, const Session& session, stmt::Describe&& statement);

}  // namespace vorn::sql
