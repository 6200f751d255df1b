// Schema introspection of a SQLite database: the table list and one table's columns.
#include <utility>

#include "database/blob.h"
#include "database/query.h"
#include "database/record.h"
#include "database/schema.h"
#include "database/value.h"
#include "dbsqlite/connection.h"
#include "dbsqlite/resultset.h"

namespace dbframe {
namespace {

// The name as a quoted SQL identifier, so that no table name can change the statement.
Text quotedIdentifier(const Text& name) {
  Text q = u"\"";
  for (char16_t c : name) {
    q += c;
    if (c == u'"') q += u'"';
  }
  q += u'"';
  return q;
}

// A value of the same kind and content that nobody else holds: the value objects of a
// row are cleared when the query moves on, and a column must keep its own default.
Ref<TDBType> detachedCopy(const Ref<TDBType>& v) {
  if (!v || v->isNull() == 1) return nullptr;
  switch (v->kind()) {
    case DBTYPE_LONG:
      return TDBLong::Set(v->getLong());
    case DBTYPE_DOUBLE:
      return TDBDouble::Set(v->getDouble());
    case DBTYPE_BLOB:
      return TDBBlob::Set(v->getBlob(), v->size(), 1);
    default:
      return TDBString::Set(v->getString());
  }
}

}  // namespace

std::vector<Text> TDBSQLite::getTables() {
  std::vector<Text> names;
  if (_isOpen == 0) return names;
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(shared_from_this());
  if (q->execute(u"SELECT name FROM sqlite_master WHERE type = 'table' UNION ALL SELECT name "
                 u"FROM sqlite_temp_master WHERE type = 'table'") == 1) {
    while (q->nextRow() == 1) {
      const Ref<TDBType> v = q->value(0);
      names.push_back(v ? v->getString() : Text());
    }
  }
  return names;
}

Ref<TDBTable> TDBSQLite::getTableInfo(const Text& tableName, int32_t withDDL) {
  if (_isOpen == 0) return nullptr;
  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(shared_from_this());
  if (q->execute(u"PRAGMA table_info(" + quotedIdentifier(tableName) + u")") == 0) {
    return nullptr;
  }
  auto table = std::make_shared<TDBTable>();
  table->name = tableName;

  std::vector<Ref<TDBColumn>> columns;
  for (const Ref<TQueryRecord>& r : q->rows()) {
    columns.push_back(TDBColumn::Create(r->getString(1),
                                        TSQLiteResultSet::dbTypeFromNative(r->getString(2), 0, 0),
                                        r->getInt(3), detachedCopy(r->value(4))));
  }
  // The execution cleared the error, so one recorded now is a step that failed mid-walk:
  // the columns read so far are not the table, and the DDL query would clear the failure.
  if (hasError() == 1) return nullptr;
  table->SetCountColumns(static_cast<int32_t>(columns.size()));
  for (std::size_t i = 0; i < columns.size(); ++i) {
    table->SetColumn(static_cast<int32_t>(i), columns[i]);
  }
  if (withDDL == 0) return table;

  // The table that the pragma described: SQLite compares names without regard to ASCII
  // case (as NOCASE does) and looks among the temporary tables before the main ones.
  if (q->prepare(u"SELECT sql FROM (SELECT sql, name, type, 0 AS o FROM sqlite_temp_master "
                 u"UNION ALL SELECT sql, name, type, 1 FROM sqlite_master) "
                 u"WHERE type = 'table' AND name = ?1 COLLATE NOCASE ORDER BY o LIMIT 1") == 1) {
    q->setString(0, tableName);
    if (q->execute(Text()) == 1) {
      while (q->nextRow() == 1) {
        table->ddl += q->rowRecord()->getString(0);
        table->ddl += u";\n\n";
      }
    }
  }
  return table;
}

}  // namespace dbframe
