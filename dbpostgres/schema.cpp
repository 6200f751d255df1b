// Schema introspection of a PostgreSQL database from its catalog: the table list, one
// table's columns, and its creating SQL rebuilt. Names reach the catalog only as bound
// values.
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "database/detail/utf8.h"
#include "database/schema.h"
#include "database/textconv.h"
#include "database/value.h"
#include "dbpostgres/cancel.h"
#include "dbpostgres/connection.h"
#include "dbpostgres/pg_native.h"
#include "dbpostgres/resultset.h"

namespace dbframe {
namespace {

// Answers questions about tables by querying the server's catalog through libpq on the
// connection's own handle. Both entry points return early when the connection is closed or a
// stream is refused, then run each query through a short-lived Catalog object. Listing tables is
// one query. Describing a table first resolves its name to an OID, then passes that OID as text to
// the column, constraint and index queries, so those need no further name lookup. The creating SQL
// is assembled only when withDDL is set.
constexpr const char* kTables =
    "SELECT c.relname FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
    "c.relnamespace WHERE c.relkind IN ('r', 'p') AND pg_catalog.pg_table_is_visible(c.oid) AND "
    "n.nspname NOT IN ('pg_catalog', 'information_schema') ORDER BY c.relname COLLATE \"C\"";

// $1 the schema (empty: the first table of that name on the search path), $2 the name.
constexpr const char* kFindTable =
    "SELECT c.oid, c.relkind, pg_catalog.pg_get_partkeydef(c.oid), c.relpersistence FROM "
    "pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace WHERE "
    "c.relkind IN ('r', 'p') AND c.relname = $2::text AND (($1::text = '' AND "
    "pg_catalog.pg_table_is_visible(c.oid)) OR n.nspname = $1::text)";

// Per column: name, type OID, type, NOT NULL, default, identity, generated, whether a
// serial's sequence feeds it, a collation other than its type's (qualified, quoted), and
// the options of an identity's sequence that differ from their defaults.
constexpr const char* kColumns =
    "SELECT a.attname, a.atttypid, pg_catalog.format_type(a.atttypid, a.atttypmod), "
    "a.attnotnull, pg_catalog.pg_get_expr(d.adbin, d.adrelid), a.attidentity, a.attgenerated, "
    "EXISTS (SELECT 1 FROM pg_catalog.pg_depend dep JOIN pg_catalog.pg_class s ON s.oid = "
    "dep.objid WHERE dep.classid = 'pg_catalog.pg_class'::pg_catalog.regclass AND "
    "dep.refobjid = a.attrelid AND dep.refobjsubid = a.attnum AND dep.deptype = 'a' AND "
    "s.relkind = 'S'), "
    "(SELECT pg_catalog.quote_ident(cn.nspname) || '.' || pg_catalog.quote_ident(co.collname) "
    "FROM pg_catalog.pg_collation co JOIN pg_catalog.pg_namespace cn ON cn.oid = "
    "co.collnamespace WHERE co.oid = a.attcollation AND a.attcollation <> t.typcollation), "
    "(SELECT pg_catalog.concat_ws(' ', CASE WHEN s.seqstart <> CASE WHEN s.seqincrement > 0 THEN "
    "s.seqmin ELSE s.seqmax END THEN 'START WITH ' || s.seqstart END, CASE WHEN s.seqincrement "
    "<> 1 THEN 'INCREMENT BY ' || s.seqincrement END, CASE WHEN s.seqmin <> CASE WHEN "
    "s.seqincrement > 0 THEN 1 ELSE CASE t.typname WHEN 'int2' THEN -32768 WHEN 'int4' THEN "
    "-2147483648 ELSE -9223372036854775807 - 1 END END THEN 'MINVALUE ' || s.seqmin END, CASE "
    "WHEN s.seqmax <> CASE WHEN s.seqincrement > 0 THEN CASE t.typname WHEN 'int2' THEN 32767 "
    "WHEN 'int4' THEN 2147483647 ELSE 9223372036854775807 END ELSE -1 END THEN 'MAXVALUE ' || "
    "s.seqmax END, CASE WHEN s.seqcache <> 1 THEN 'CACHE ' || s.seqcache END, CASE WHEN "
    "s.seqcycle THEN 'CYCLE' END) FROM pg_catalog.pg_depend dep JOIN pg_catalog.pg_sequence s "
    "ON s.seqrelid = dep.objid WHERE dep.classid = 'pg_catalog.pg_class'::pg_catalog.regclass "
    "AND dep.refobjid = a.attrelid AND dep.refobjsubid = a.attnum AND dep.deptype = 'i') "
    "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_type t ON t.oid = a.atttypid LEFT JOIN "
    "pg_catalog.pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum WHERE "
    "a.attrelid = $1::pg_catalog.oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";

// The CASE puts the primary key first, then unique, check, foreign key and exclusion constraints,
// and the name breaks ties, so the rebuilt SQL comes out in a stable order.
constexpr const char* kConstraints =
    "SELECT conname, pg_catalog.pg_get_constraintdef(oid, true) FROM pg_catalog.pg_constraint "
    "WHERE conrelid = $1::pg_catalog.oid AND contype IN ('p', 'u', 'c', 'f', 'x') ORDER BY CASE "
    "contype WHEN 'p' THEN 0 WHEN 'u' THEN 1 WHEN 'c' THEN 2 WHEN 'f' THEN 3 ELSE 4 END, "
    "conname COLLATE \"C\"";

// Indexes that no constraint made (those come back with their constraint).
constexpr const char* kIndexes =
    "SELECT pg_catalog.pg_get_indexdef(i.indexrelid) FROM pg_catalog.pg_index i JOIN "
    "pg_catalog.pg_class ic ON ic.oid = i.indexrelid WHERE i.indrelid = $1::pg_catalog.oid AND "
    "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_constraint k WHERE k.conindid = i.indexrelid AND "
    "k.conrelid = i.indrelid) ORDER BY ic.relname COLLATE \"C\"";

// One catalog query with its values bound; the result is released with the object.
class Catalog {
 public:
  Catalog(TDBPostgreSQL& db, const char* sql, std::initializer_list<std::string> params) {
    std::vector<const char*> values;
    for (const std::string& p : params)
      values.push_back(p.c_str());
    TPostgreSQLCanceller::Exchange exchange(db.canceller());
    r_ = pg_native::result(db.exec(sql, static_cast<int>(values.size()), values.data()));
    if (PQresultStatus(r_) != PGRES_TUPLES_OK) db.recordFailure(r_, Text());
  }
  ~Catalog() { PQclear(r_); }
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  bool ok() const { return PQresultStatus(r_) == PGRES_TUPLES_OK; }
  // A failed query counts as having no rows, so a loop over it does nothing.
  int rows() const { return ok() ? PQntuples(r_) : 0; }
  bool isNull(int row, int column) const { return PQgetisnull(r_, row, column) == 1; }
  // libpq gives an empty string for SQL NULL; a caller that must tell the two apart asks isNull
  // first.
  std::string text(int row, int column) const { return PQgetvalue(r_, row, column); }
  Text value(int row, int column) const {
    return convertUTF8toISO8859(PQgetvalue(r_, row, column));
  }

 private:
  PGresult* r_ = nullptr;
};

// The name as a quoted SQL identifier: whatever it holds, it names one thing.
Text quotedIdentifier(const Text& name) {
  // An inner quote is doubled: a"b becomes "a""b".
  Text q = u"\"";
  for (char16_t c : name) {
    q += c;
    if (c == u'"') q += u'"';
  }
  q += u'"';
  return q;
}

std::string utf8(const Text& text) {
  std::string out;
  detail::encodeUtf8(text.data(), text.size(), out);
  return out;
}

// Where a table named name may be, in the order to look: (schema, table), an empty schema
// being the search path. First the whole name as a table's; then, when it is written with
// quotes, its one or two parts as SQL reads identifiers ("a.b".c, "a""b"."c.d"), else each
// split at a dot in turn, as written.
std::vector<std::pair<std::string, std::string>> placesOf(const std::string& name) {
  std::vector<std::pair<std::string, std::string>> places = {{std::string(), name}};
  if (name.find('"') == std::string::npos) {
    for (std::size_t dot = name.find('.'); dot != std::string::npos; dot = name.find('.', dot + 1))
      places.emplace_back(name.substr(0, dot), name.substr(dot + 1));
    return places;
  }
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < name.size();) {
    if (name[i] == '.') {
      parts.emplace_back();
      ++i;
    } else if (name[i] == '"') {
      // A quoted part stands alone between dots; "" inside it is one quote.
      if (!parts.back().empty()) return places;
      std::size_t k = i + 1;
      for (;; ++k) {
        if (k >= name.size()) return places;
        if (name[k] == '"') {
          if (k + 1 < name.size() && name[k + 1] == '"') {
            parts.back() += '"';
            ++k;
            continue;
          }
          break;
        }
        parts.back() += name[k];
      }
      i = k + 1;
      if (i < name.size() && name[i] != '.') return places;
      if (parts.back().empty()) return places;
    } else {
      parts.back() += name[i++];
    }
  }
  for (const std::string& part : parts) {
    if (part.empty()) return places;
  }
  if (parts.size() == 1) places.emplace_back(std::string(), parts[0]);
  if (parts.size() == 2) places.emplace_back(parts[0], parts[1]);
  return places;
}

// A column that a serial type made: its sequence belongs to it and feeds its default.
Text serialType(const std::string& type) {
  // These are the spellings format_type gives. An empty answer tells the caller to write the
  // column's type as it is.
  if (type == "integer") return u"serial";
  if (type == "bigint") return u"bigserial";
  if (type == "smallint") return u"smallserial";
  return Text();
}

}  // namespace

std::vector<Text> TDBPostgreSQL::getTables() {
  std::vector<Text> names;
  if (_isOpen == 0 || refuseWhileStreaming(nullptr, u"Error listing tables")) return names;
  Catalog tables(*this, kTables, {});
  for (int i = 0; i < tables.rows(); ++i)
    names.push_back(tables.value(i, 0));
  return names;
}

Ref<TDBTable> TDBPostgreSQL::getTableInfo(const Text& tableName, int32_t withDDL) {
  if (_isOpen == 0 || refuseWhileStreaming(nullptr, u"Error describing table")) return nullptr;
  std::string schema;
  std::string table;
  std::string oid;
  std::string partitionKey;
  bool unlogged = false;
  for (const auto& place : placesOf(utf8(tableName))) {
    Catalog found(*this, kFindTable, {place.first, place.second});
    if (!found.ok()) return nullptr;
    if (found.rows() == 0) continue;
    schema = place.first;
    table = place.second;
    oid = found.text(0, 0);
    if (found.text(0, 1) == "p") partitionKey = found.text(0, 2);
    unlogged = found.text(0, 3) == "u";
    break;
  }
  auto result = std::make_shared<TDBTable>();
  result->name = tableName;
  // As for SQLite, a table that does not exist is described without columns.
  if (oid.empty()) return result;

  Catalog columns(*this, kColumns, {oid});
  if (!columns.ok()) return nullptr;
  result->SetCountColumns(columns.rows());
  Text body;
  for (int i = 0; i < columns.rows(); ++i) {
    const Text columnName = columns.value(i, 0);
    const uint32_t type = static_cast<uint32_t>(std::stoul(columns.text(i, 1)));
    const bool notNull = columns.text(i, 3) == "t";
    const bool hasDefault = !columns.isNull(i, 4);
    const Text defaultExpr = hasDefault ? columns.value(i, 4) : Text();
    result->SetColumn(
        i, TDBColumn::Create(columnName, TPostgreSQLResultSet::dbTypeFromOid(type), notNull ? 1 : 0,
                             hasDefault ? TDBString::Set(defaultExpr) : nullptr));
    if (withDDL == 0) continue;
    const std::string identity = columns.text(i, 5);
    const std::string generated = columns.text(i, 6);
    const Text serial = columns.text(i, 7) == "t" && identity.empty() && generated.empty()
                            ? serialType(columns.text(i, 2))
                            : Text();
    body += i == 0 ? u"\n  " : u",\n  ";
    body += quotedIdentifier(columnName) + u" ";
    body += serial.empty() ? columns.value(i, 2) : serial;
    if (!columns.isNull(i, 8)) body += u" COLLATE " + columns.value(i, 8);
    if (identity == "a") body += u" GENERATED ALWAYS AS IDENTITY";
    if (identity == "d") body += u" GENERATED BY DEFAULT AS IDENTITY";
    if (!identity.empty() && !columns.isNull(i, 9) && !columns.text(i, 9).empty()) {
      body += u" (" + columns.value(i, 9) + u")";
    }
    if (generated == "s") {
      body += u" GENERATED ALWAYS AS (" + defaultExpr + u") STORED";
    } else if (hasDefault && serial.empty()) {
      body += u" DEFAULT " + defaultExpr;
    }
    if (notNull) body += u" NOT NULL";
  }
  if (withDDL == 0) return result;

  Catalog constraints(*this, kConstraints, {oid});
  for (int i = 0; i < constraints.rows(); ++i) {
    body += body.empty() ? u"\n  " : u",\n  ";
    body +=
        u"CONSTRAINT " + quotedIdentifier(constraints.value(i, 0)) + u" " + constraints.value(i, 1);
  }
  Text ddl = unlogged ? u"CREATE UNLOGGED TABLE " : u"CREATE TABLE ";
  if (!schema.empty()) ddl += quotedIdentifier(convertUTF8toISO8859(schema.c_str())) + u".";
  ddl += quotedIdentifier(convertUTF8toISO8859(table.c_str())) + u" (" + body + u"\n)";
  if (!partitionKey.empty()) ddl += u" PARTITION BY " + convertUTF8toISO8859(partitionKey.c_str());
  ddl += u";\n\n";
  Catalog indexes(*this, kIndexes, {oid});
  for (int i = 0; i < indexes.rows(); ++i)
    ddl += indexes.value(i, 0) + u";\n\n";
  result->ddl = std::move(ddl);
  return result;
}

}  // namespace dbframe
