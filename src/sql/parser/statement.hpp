#pragma once
// The parsed statement records that the engine runs. A `Statement` owns all its texts, lists and values.
// Names (databases, tables, columns, users) arrive as the parser read them: an identifier in its own letter
// case, a keyword used as a name in capitals ("user" arrives as "USER").
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "types/column_def.hpp"
#include "types/value.hpp"

namespace vorn::sql {

// The link from one WHERE term to the next.
enum class Connector : std::uint8_t { And, Or };

// One term of a WHERE clause. A clause is the list of its terms in text order; its parentheses are counted
// on the terms they stand next to, so "(a = 1 OR b = 2) AND c = 3" is a = 1 with one "(" before it, b = 2
// with one ")" after it, then c = 3.
struct Condition {
  std::string column;
  std::string op;  // "=", "!=", "<>", "<", ">", "<=", ">=", any other operator text, "IS" or "IS NOT"
  Value value;     // the literal on the right; Null for IS and IS NOT
  std::optional<Connector> connector;  // none on the last term of the list
  std::uint32_t open_parens = 0;       // "(" just before the term
  std::uint32_t close_parens = 0;      // ")" just after the term
  friend bool operator==(const Condition&, const Condition&) = default;
};

struct OrderBy {
  std::string column;
  bool ascending = true;
  friend bool operator==(const OrderBy&, const OrderBy&) = default;
};

struct Assignment {
  std::string column;
  Value value;
  friend bool operator==(const Assignment&, const Assignment&) = default;
};

namespace stmt {

struct CreateUser {
  std::string username;
  std::string password;  // as written
  friend bool operator==(const CreateUser&, const CreateUser&) = default;
};
struct DropUser {
  std::string username;
  friend bool operator==(const DropUser&, const DropUser&) = default;
};
struct CreateDatabase {
  std::string name;
  friend bool operator==(const CreateDatabase&, const CreateDatabase&) = default;
};
struct DropDatabase {
  std::string name;
  friend bool operator==(const DropDatabase&, const DropDatabase&) = default;
};
struct Use {
  std::string name;
  friend bool operator==(const Use&, const Use&) = default;
};
struct CreateTable {
  std::string name;
  std::vector<ColumnDef> columns;
  friend bool operator==(const CreateTable&, const CreateTable&) = default;
};
struct DropTable {
  std::string name;
  friend bool operator==(const DropTable&, const DropTable&) = default;
};

struct Select {
  std::vector<std::string> columns;   // select-list item texts: "*", "a", "COUNT(*)", "'text'", "3", ...
  std::string table;                  // kNoTable when the statement has no FROM
  std::vector<Condition> conditions;  // the WHERE terms in text order; AND binds tighter than OR
  std::optional<OrderBy> order_by;
  std::optional<std::uint64_t> limit;
  std::optional<std::uint64_t> offset;
  friend bool operator==(const Select&, const Select&) = default;
};

}  // namespace stmt

// The table name of a SELECT without FROM.
inline constexpr std::string_view kNoTable = "_expr";

// Where the rows of an INSERT come from. The sub-select of INSERT ... SELECT is always a SELECT, so the
// record holds one directly.
namespace insert_source {
struct Values {
  std::vector<std::vector<Value>> rows;  // in text order; rows may differ in length
  friend bool operator==(const Values&, const Values&) = default;
};
struct Query {
  stmt::Select select;
  friend bool operator==(const Query&, const Query&) = default;
};
}  // namespace insert_source
using InsertSource = std::variant<insert_source::Values, insert_source::Query>;

namespace stmt {

struct Insert {
  std::string table;
  std::vector<std::string> columns;  // empty: every column in table order
  InsertSource source;
  friend bool operator==(const Insert&, const Insert&) = default;
};
struct Update {
  std::string table;
  std::vector<Assignment> assignments;  // in text order, at least one
  std::optional<Condition> condition;
  friend bool operator==(const Update&, const Update&) = default;
};
struct Delete {
  std::string table;
  std::optional<Condition> condition;
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct Backup {
  std::optional<std::string> name;
  friend bool operator==(const Backup&, const Backup&) = default;
};
struct Restore {
  std::optional<std::string> name;
  friend bool operator==(const Restore&, const Restore&) = default;
};
struct ShowDatabases {
  friend bool operator==(const ShowDatabases&, const ShowDatabases&) = default;
};
struct ShowTables {
  friend bool operator==(const ShowTables&, const ShowTables&) = default;
};
struct ShowBackups {
  friend bool operator==(const ShowBackups&, const ShowBackups&) = default;
};
struct Describe {
  std::string table;
  friend bool operator==(const Describe&, const Describe&) = default;
};

}  // namespace stmt

// The variants in their fixed order.
using Statement = std::variant<stmt::CreateUser, stmt::DropUser, stmt::CreateDatabase, stmt::DropDatabase,
                               stmt::Use, stmt::CreateTable, stmt::DropTable, stmt::Insert, stmt::Select,
                               stmt::Update, stmt::Delete, stmt::Backup, stmt::Restore, stmt::ShowDatabases,
                               stmt::ShowTables, stmt::ShowBackups, stmt::Describe>;

}  // namespace vorn::sql
