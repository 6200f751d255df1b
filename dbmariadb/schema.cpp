// Schema introspection of a MariaDB database: the table list and one table's columns from
// information_schema, names bound as values; its creating SQL from SHOW CREATE TABLE, the
// name quoted as an identifier.
#include <string>
#include <vector>

#include "database/query.h"
#include "database/record.h"
#include "database/schema.h"
#include "database/textconv.h"
#include "database/value.h"
#include "dbmariadb/connection.h"

namespace dbframe {
namespace {

constexpr const char* kTables =
    "SELECT table_name FROM information_schema.tables WHERE table_schema = DATABASE() AND "
    "table_type = 'BASE TABLE' ORDER BY table_name";

// ? the database (NULL: the current one), ? the table.
constexpr const char* kColumns =
    "SELECT column_name, data_type, column_type, is_nullable, column_default FROM "
    "information_schema.columns WHERE table_schema = COALESCE(?, DATABASE()) AND table_name = ? "
    "ORDER BY ordinal_position";

// The name as a quoted identifier: whatever it holds, it names one thing.
Text quotedIdentifier(const Text& name) {
  Text q = u"`";
  for (char16_t c : name) {
    q += c;
    if (c == u'`') q += u'`';
  }
  q += u'`';
  return q;
}

// A column's data type as information_schema names it, as a value kind: the kinds its
// values read back as.
int32_t kindOfType(const std::string& type, const std::string& columnType) {
  const bool isUnsigned = columnType.find("unsigned") != std::string::npos;
  if (type == "tinyint" || type == "smallint" || type == "mediumint" || type == "year") {
    return DBTYPE_INT;
  }
  if (type == "int") return isUnsigned ? DBTYPE_LONG : DBTYPE_INT;
  if (type == "bigint" || type == "bit") return DBTYPE_LONG;
  if (type == "float") return DBTYPE_FLOAT;
  if (type == "double") return DBTYPE_DOUBLE;
  if (type == "date") return DBTYPE_DATE;
  if (type == "datetime" || type == "timestamp") return DBTYPE_DATETIME;
  if (type == "time") return DBTYPE_TIME;
  static const char* const kBytes[] = {"binary",     "varbinary", "tinyblob", "blob",
                                       "mediumblob", "longblob",  "geometry"};
  for (const char* bytes : kBytes) {
    if (type == bytes) return DBTYPE_BLOB;
  }
  return DBTYPE_STRING;
}

// The columns of schema.table (schema empty: the current database); none when the query
// failed.
Ref<TDatabaseQuery> columnsOf(const Ref<TDBConnection>& db, const Text& schema, const Text& table) {
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  if (q->prepare(std::string_view(kColumns)) == 0) return nullptr;
  if (schema.empty()) {
    q->setNull(0);
  } else {
    q->setText(0, schema);
  }
  q->setText(1, table);
  return q->execute(Text()) == 1 ? q : nullptr;
}

}  // namespace

std::vector<Text> TDBMariaDB::getTables() {
  std::vector<Text> names;
  if (_isOpen == 0 || refuseWhileStreaming(nullptr, u"Error listing tables")) return names;
  Ref<TDatabaseQuery> q = executeQuery(std::string_view(kTables));
  while (q->nextRow() == 1)
    names.push_back(q->rowRecord()->getString(0));
  return names;
}

Ref<TDBTable> TDBMariaDB::getTableInfo(const Text& tableName, int32_t withDDL) {
  if (_isOpen == 0 || refuseWhileStreaming(nullptr, u"Error describing table")) return nullptr;
  resetError();
  Text schema;
  Text table = tableName;
  Ref<TDatabaseQuery> columns = columnsOf(shared_from_this(), schema, table);
  if (!columns) return nullptr;
  const std::size_t dot = tableName.find(u'.');
  if (columns->isActive() == 1 && columns->rowRecord()->_isEmptySet == 1 && dot != Text::npos) {
    schema = tableName.substr(0, dot);
    table = tableName.substr(dot + 1);
    columns = columnsOf(shared_from_this(), schema, table);
    if (!columns) return nullptr;
  }
  auto result = std::make_shared<TDBTable>();
  result->name = tableName;
  std::vector<Ref<TDBColumn>> found;
  while (columns->nextRow() == 1) {
    const Ref<TQueryRecord> row = columns->rowRecord();
    // A column with no default reports NULL; one whose default is NULL reports the word.
    const bool hasDefault = row->isNull(4) == 0 && row->getUtf8(4) != "NULL";
    found.push_back(TDBColumn::Create(
        row->getString(0), kindOfType(row->getUtf8(1), row->getUtf8(2)),
        row->getUtf8(3) == "NO" ? 1 : 0, hasDefault ? TDBString::Set(row->getString(4)) : nullptr));
  }
  if (hasError() == 1) return nullptr;
  result->SetCountColumns(static_cast<int32_t>(found.size()));
  for (std::size_t i = 0; i < found.size(); ++i)
    result->SetColumn(static_cast<int32_t>(i), found[i]);
  // As for SQLite, a table that does not exist is described without columns.
  if (withDDL == 0 || found.empty()) return result;

  Text name = quotedIdentifier(table);
  if (!schema.empty()) name = quotedIdentifier(schema) + u"." + name;
  Ref<TDatabaseQuery> ddl = executeQuery(u"SHOW CREATE TABLE " + name);
  if (ddl->nextRow() == 1) result->ddl = ddl->rowRecord()->getString(1) + u";\n\n";
  return result;
}

}  // namespace dbframe
