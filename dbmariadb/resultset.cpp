// The MariaDB result set: rewriting placeholders, preparing and running statements, binding
// values by type, and reading rows over either protocol into typed values.
#include "dbmariadb/resultset.h"

#include <cstring>
#include <string>

#include "database/connection.h"
#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/record.h"
#include "database/textconv.h"
#include "database/value.h"
#include "dbmariadb/connection.h"
#include "dbmariadb/my_native.h"
#include "dbmariadb/placeholders.h"
#include "dbmariadb/values.h"

namespace dbframe {
namespace {

constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;
// Room for a short text or blob column before its first row; a longer value grows it.
constexpr std::size_t kInitialColumnBytes = 64;
// Blobs up to this size are bound from a copy of their own (see bindParameters).
constexpr unsigned long kCopiedBlobBytes = 256;

}  // namespace

struct TMariaDBResultSet::Native {
  // One bound value per parameter, read by the statement's markers during each execute.
  struct Parameter {
    enum_field_types type = MYSQL_TYPE_NULL;
    int32_t i32 = 0;
    int64_t i64 = 0;
    double real = 0;
    std::string text;
    const void* buffer = nullptr;
    unsigned long length = 0;
  };
  // One result column: where the fetch writes it, and how it is read.
  struct Column {
    my_values::Column how;
    enum_field_types type = MYSQL_TYPE_NULL;  // the field's, as the buffer was bound for it
    union {
      int64_t integer;
      float single;
      double real;
      MYSQL_TIME time;
    } fixed;
    std::string bytes;
    unsigned long length = 0;
    my_bool isNull = 0;
    my_bool error = 0;
  };

  std::vector<Parameter> parameters;
  std::vector<MYSQL_BIND> markers;  // what the next bind sends
  std::vector<MYSQL_BIND> sent;     // what the statement was last bound with
  std::vector<Column> columns;
  std::vector<MYSQL_BIND> results;
  MYSQL_RES* result = nullptr;    // a plain query's rows
  MYSQL_FIELD* fields = nullptr;  // the result's column descriptions
  unsigned int fieldCount = 0;
};

TMariaDBResultSet::TMariaDBResultSet() : native_(std::make_unique<Native>()) {}

TMariaDBResultSet::~TMariaDBResultSet() {
  TMariaDBResultSet::free();
}

Ref<TMariaDBResultSet> TMariaDBResultSet::Create(const Ref<TDBConnection>& db, const Text& sql) {
  auto rs = std::make_shared<TMariaDBResultSet>();
  rs->Init(db, sql);
  rs->rec = TQueryRecord::Create();
  if (rs->my_) rs->my_->addQuery(rs);
  return rs;
}

int32_t TMariaDBResultSet::Init(const Ref<TDBConnection>& db, const Text& sql) {
  TQueryResultSet::Init(db, sql);
  my_ = dynamic_cast<TDBMariaDB*>(db.get());
  return 0;
}

void TMariaDBResultSet::dropResult() {
  finishStream();
  if (native_->result != nullptr) mysql_free_result(native_->result);
  native_->result = nullptr;
  if (stmtHandle != nullptr && native_->fieldCount != 0) {
    mysql_stmt_free_result(my_native::stmt(stmtHandle));
  }
  native_->fields = nullptr;
  native_->fieldCount = 0;
  rows_ = 0;
  row_ = -1;
  held_ = false;
  affected_ = -1;
}

int32_t TMariaDBResultSet::free() {
  if (my_) my_->removeQuery(this);
  dropResult();
  if (stmtHandle != nullptr) my_->closeStatement(stmtHandle, this);
  stmtHandle = nullptr;
  native_->sent.clear();
  resultsBound_ = false;
  prepared_ = false;
  exhausted_ = true;
  _isActive = 0;
  return 0;
}

int32_t TMariaDBResultSet::reset() {
  finishStream();
  index = SQL_BeforeFirstRow;
  exhausted_ = true;
  held_ = false;
  return 0;
}

int32_t TMariaDBResultSet::executeQuery(const Text& statement) {
  oneShot_ = true;
  const int32_t prepared = prepare(statement);
  oneShot_ = false;
  return prepared == 0 ? 0 : execute();
}

int32_t TMariaDBResultSet::prepare(const Text& stmtText) {
  if (!conn || conn->isOpen() == 0 || !my_) return 0;
  if (my_->refuseWhileStreaming(this, u"Error preparing statement")) return 0;
  index = SQL_BeforeFirstRow;
  clear();
  free();
  my_->addQuery(std::static_pointer_cast<TMariaDBResultSet>(shared_from_this()));
  if (query.empty()) query = stmtText;

  static thread_local std::string text;
  const std::size_t n = detail::encodeUtf8Into(query.data(), query.size(), text);
  my_placeholders::Dialect dialect;
  dialect.backslashEscapes = my_->backslashEscapes();
  parameterCount_ =
      my_placeholders::rewrite(std::string_view(text.data(), n), dialect, sql_, names_, markers_);
  commitsImplicitly_ = -1;
  native_->parameters.assign(static_cast<std::size_t>(parameterCount_), Native::Parameter());
  // A plain query takes one round trip where a prepared statement takes two (prepare and
  // execute) and a third message to close it; a statement with parameters is never run
  // this way, so no value is ever pasted into its text.
  plain_ = oneShot_;
  if (!plain_) {
    MYSQL_STMT* s = mysql_stmt_init(my_native::conn(my_->databaseHandle()));
    if (s == nullptr) {
      my_->recordFailure(nullptr, u"Error preparing statement");
      free();
      return 0;
    }
    stmtHandle = s;
    if (mysql_stmt_prepare(s, sql_.data(), sql_.size()) != 0) {
      my_->recordFailure(s, u"Error preparing statement");
      free();
      return 0;
    }
    // The lexer and the server must agree on every marker, or values would land in the
    // wrong places.
    if (mysql_stmt_param_count(s) != markers_.size()) {
      conn->setError(u"Error preparing statement",
                     u"the server counts other parameters than the text shows", kStatement, 0);
      free();
      return 0;
    }
    native_->markers.assign(markers_.size(), MYSQL_BIND());
  }
  // A new statement may have other columns: its first execution lays the record out.
  rec->clear();
  prepared_ = true;
  return 1;
}

bool TMariaDBResultSet::bindParameters() {
  for (int32_t p = 0; p < parameterCount_; ++p) {
    Native::Parameter& out = native_->parameters[static_cast<std::size_t>(p)];
    const TDBType* v = boundValues[static_cast<std::size_t>(p)].get();
    out.type = MYSQL_TYPE_NULL;
    out.buffer = nullptr;
    out.length = 0;
    if (v == nullptr || v->isNull() == 1) continue;
    switch (v->kind()) {
      case DBTYPE_STRING:
      case DBTYPE_DATE:
      case DBTYPE_DATETIME:
      case DBTYPE_TIME: {
        const Text& s = v->getString();
        out.length =
            static_cast<unsigned long>(detail::encodeUtf8Into(s.data(), s.size(), out.text));
        out.type = MYSQL_TYPE_STRING;
        out.buffer = out.text.data();
        break;
      }
      case DBTYPE_INT:
        out.i32 = v->getInt();
        out.type = MYSQL_TYPE_LONG;
        out.buffer = &out.i32;
        break;
      case DBTYPE_LONG:
        out.i64 = v->getLong();
        out.type = MYSQL_TYPE_LONGLONG;
        out.buffer = &out.i64;
        break;
      case DBTYPE_DOUBLE:
        out.real = v->getDouble();
        out.type = MYSQL_TYPE_DOUBLE;
        out.buffer = &out.real;
        break;
      case DBTYPE_FLOAT:
        // Widened exactly, as the SQLite driver binds it.
        out.real = static_cast<double>(v->getFloat());
        out.type = MYSQL_TYPE_DOUBLE;
        out.buffer = &out.real;
        break;
      case DBTYPE_BLOB: {
        // A large value is sent from its own bytes, which execute holds while it runs; a
        // small one is copied, so that the statement need not be bound again for the next
        // value's bytes.
        static const char kEmpty[1] = {0};
        out.type = MYSQL_TYPE_BLOB;
        out.length = v->size() > 0 ? static_cast<unsigned long>(v->size()) : 0;
        out.buffer = v->getBlob() != nullptr ? v->getBlob() : kEmpty;
        if (out.length <= kCopiedBlobBytes) {
          if (out.text.size() < kCopiedBlobBytes) out.text.resize(kCopiedBlobBytes);
          std::memcpy(&out.text[0], out.buffer, out.length);
          out.buffer = out.text.data();
        }
        break;
      }
      default:
        break;
    }
  }
  // Binding again makes the client send every type anew; the values themselves are read
  // from the same places at each execute, so a statement run with values of the same types
  // is not bound again.
  bool changed = native_->sent.size() != native_->markers.size();
  for (std::size_t m = 0; m < markers_.size(); ++m) {
    Native::Parameter& p = native_->parameters[static_cast<std::size_t>(markers_[m])];
    MYSQL_BIND& b = native_->markers[m];
    b.buffer_type = p.type;
    b.buffer = const_cast<void*>(p.buffer);
    b.buffer_length = p.length;
    b.length = &p.length;
    if (!changed) {
      const MYSQL_BIND& was = native_->sent[m];
      changed = was.buffer_type != b.buffer_type || was.buffer != b.buffer;
    }
  }
  if (!changed || markers_.empty()) return true;
  MYSQL_STMT* s = my_native::stmt(stmtHandle);
  if (mysql_stmt_bind_param(s, native_->markers.data()) != 0) return false;
  native_->sent = native_->markers;
  return true;
}

int32_t TMariaDBResultSet::execute() {
  if (my_ && my_->refuseWhileStreaming(this, u"Error executing statement")) return 0;
  index = SQL_BeforeFirstRow;
  exhausted_ = true;
  dropResult();
  if (!prepared_ || !my_ || my_->databaseHandle() == nullptr) {
    _isActive = 0;
    if (conn) conn->setError(u"No statement is prepared", Text(), kStatement, 0);
    return 0;
  }
  if (parameterCount_ != bindCount) {
    // "@name" is the server's spelling of a user variable too: say how to write one, so
    // that a statement meant for the server's variable is not taken for a binding gone
    // missing.
    Text hint;
    for (const std::string& name : names_) {
      if (name.empty() || name[0] != '@') continue;
      const Text variable = fromUtf8(name);
      hint = variable + u" is a parameter here; write the user variable @`" + variable.substr(1) +
             u"`";
      break;
    }
    conn->setError(u"Parameter count mismatch", hint, kStatement, 0);
    free();
    return 0;
  }
  const bool wasInTransaction = my_->inTransaction();
  // Only a statement inside a transaction is asked whether it would commit it.
  if (wasInTransaction) {
    if (commitsImplicitly_ < 0)
      commitsImplicitly_ = my_placeholders::commitsImplicitly(sql_) ? 1 : 0;
    if (my_->refuseImplicitCommit(commitsImplicitly_ == 1, u"Error executing statement")) {
      _isActive = 0;
      return 0;
    }
  }
  const int32_t ran = plain_ ? runPlain() : runPrepared();
  if (ran == 0) {
    my_->transactionHeld(wasInTransaction, true);
    _isActive = 0;
    return 0;
  }
  if (!my_->transactionHeld(wasInTransaction, false)) {
    dropResult();
    _isActive = 0;
    return 0;
  }
  return accept();
}

int32_t TMariaDBResultSet::runPlain() {
  MYSQL* m = my_native::conn(my_->databaseHandle());
  if (mysql_real_query(m, sql_.data(), sql_.size()) != 0) {
    // What SQLite would have refused to compile reads the same through either driver.
    my_->recordFailure(nullptr, Text(), true);
    return 0;
  }
  native_->fieldCount = mysql_field_count(m);
  if (native_->fieldCount == 0) {
    affected_ = static_cast<int64_t>(mysql_affected_rows(m));
    my_->noteInsertId(mysql_insert_id(m));
    return 1;
  }
  native_->result = my_->streamsRows() ? mysql_use_result(m) : mysql_store_result(m);
  if (native_->result == nullptr) {
    my_->recordFailure(nullptr, Text());
    return 0;
  }
  native_->fields = mysql_fetch_fields(native_->result);
  if (my_->streamsRows()) {
    streaming_ = true;
    my_->streamStarted(this);
  }
  return 1;
}

int32_t TMariaDBResultSet::runPrepared() {
  MYSQL_STMT* s = my_native::stmt(stmtHandle);
  if (!bindParameters()) {
    my_->recordFailure(s, u"Failed to bind parameters");
    return 0;
  }
  if (mysql_stmt_execute(s) != 0) {
    my_->recordFailure(s, Text());
    return 0;
  }
  native_->fieldCount = mysql_stmt_field_count(s);
  if (native_->fieldCount == 0) {
    affected_ = static_cast<int64_t>(mysql_stmt_affected_rows(s));
    my_->noteInsertId(mysql_stmt_insert_id(s));
    return 1;
  }
  native_->fields = s->fields;
  if (!bindResults()) {
    my_->recordFailure(s, Text());
    return 0;
  }
  if (my_->streamsRows()) {
    streaming_ = true;
    my_->streamStarted(this);
  } else if (mysql_stmt_store_result(s) != 0) {
    my_->recordFailure(s, Text());
    return 0;
  }
  return 1;
}

bool TMariaDBResultSet::bindResults() {
  Native& n = *native_;
  const std::size_t count = n.fieldCount;
  // The same columns as the statement's last execution: the buffers bound then serve.
  bool same = resultsBound_ && n.columns.size() == count;
  for (std::size_t i = 0; same && i < count; ++i) {
    const my_values::Column how = my_values::columnOf(n.fields[i]);
    same = how.read == n.columns[i].how.read && how.decimals == n.columns[i].how.decimals &&
           n.columns[i].type == n.fields[i].type;
  }
  if (same) return true;
  resultsBound_ = false;
  if (n.columns.size() != count) {
    n.columns.resize(count);
    n.results.assign(count, MYSQL_BIND());
  }
  for (std::size_t i = 0; i < count; ++i) {
    Native::Column& c = n.columns[i];
    c.how = my_values::columnOf(n.fields[i]);
    c.type = n.fields[i].type;
    MYSQL_BIND& b = n.results[i];
    b = MYSQL_BIND();
    b.is_null = &c.isNull;
    b.length = &c.length;
    b.error = &c.error;
    switch (c.how.read) {
      case my_values::Read::Int:
      case my_values::Read::Long:
      case my_values::Read::UnsignedLong:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = c.how.read == my_values::Read::UnsignedLong;
        b.buffer = &c.fixed.integer;
        break;
      case my_values::Read::Float:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &c.fixed.single;
        break;
      case my_values::Read::Double:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &c.fixed.real;
        break;
      case my_values::Read::Date:
      case my_values::Read::DateTime:
      case my_values::Read::Time:
        b.buffer_type = n.fields[i].type;
        b.buffer = &c.fixed.time;
        break;
      default:
        if (c.bytes.size() < kInitialColumnBytes) c.bytes.resize(kInitialColumnBytes);
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = c.bytes.data();
        b.buffer_length = c.bytes.size();
        break;
    }
  }
  resultsBound_ = mysql_stmt_bind_result(my_native::stmt(stmtHandle), n.results.data()) == 0;
  return resultsBound_;
}

// Lays out the record, and fetches the first row so that the outcome is known when
// execute returns.
int32_t TMariaDBResultSet::accept() {
  const int32_t columns = static_cast<int32_t>(native_->fieldCount);
  if (columns == 0) {
    rec->clear();
    resetValues(0);
    rec->setIsEmptySet();
    _isActive = 1;
    return 1;
  }
  if (rec->isEmpty() == 1) initRecord();
  if (static_cast<int32_t>(values.size()) != columns) resetValues(columns);
  if (native_->columns.size() != static_cast<std::size_t>(columns)) {
    native_->columns.resize(static_cast<std::size_t>(columns));
    for (int32_t i = 0; i < columns; ++i) {
      native_->columns[static_cast<std::size_t>(i)].how = my_values::columnOf(native_->fields[i]);
    }
  } else if (plain_) {
    for (int32_t i = 0; i < columns; ++i) {
      native_->columns[static_cast<std::size_t>(i)].how = my_values::columnOf(native_->fields[i]);
    }
  }
  exhausted_ = false;
  const int32_t first = fetch();
  if (first < 0) {
    _isActive = 0;
    exhausted_ = true;
    return 0;
  }
  held_ = first == 1;
  exhausted_ = first == 0;
  rec->_isEmptySet = held_ ? 0 : 1;
  _isActive = 1;
  return 1;
}

void TMariaDBResultSet::initRecord() {
  rec->clear();
  const int32_t n = static_cast<int32_t>(native_->fieldCount);
  if (n <= 0) return;
  rec->Init(n);
  for (int32_t i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = native_->fields[i];
    rec->setField(i, TQueryField::Create(fromUtf8(std::string_view(f.name, f.name_length)),
                                         my_values::kindOf(f)));
  }
}

// The next row into values: 1, 0 at the end, -1 on a failure (recorded).
int32_t TMariaDBResultSet::fetch() {
  Native& n = *native_;
  const std::size_t count = n.fieldCount;
  if (plain_) {
    MYSQL* m = my_native::conn(my_->databaseHandle());
    MYSQL_ROW row = mysql_fetch_row(n.result);
    if (row == nullptr) {
      if (mysql_errno(m) != 0) {
        // Failed after some rows (or the server went away): the rows read stay read, and
        // the failure is told now rather than passed off as the end.
        finishStream();
        my_->recordFailure(nullptr, Text());
        return -1;
      }
      finishStream();
      return 0;
    }
    const unsigned long* lengths = mysql_fetch_lengths(n.result);
    for (std::size_t i = 0; i < count; ++i) {
      Ref<TDBType>& slot = values[i];
      const bool null = row[i] == nullptr;
      if (i < columnNull.size()) columnNull[i] = null ? 1 : 0;
      if (null) {
        if (slot) slot->clear();
        continue;
      }
      my_values::fromText(n.columns[i].how, row[i], lengths[i], slot);
    }
    ++rows_;
    return 1;
  }
  MYSQL_STMT* s = my_native::stmt(stmtHandle);
  const int rc = mysql_stmt_fetch(s);
  if (rc == MYSQL_NO_DATA) {
    finishStream();
    return 0;
  }
  if (rc == 1) {
    finishStream();
    my_->recordFailure(s, Text());
    return -1;
  }
  bool rebind = false;
  if (rc == MYSQL_DATA_TRUNCATED) {
    // A value longer than its column's buffer: the buffer grows to it, the value is
    // fetched again, and later rows are bound into the larger buffer.
    for (std::size_t i = 0; i < count; ++i) {
      Native::Column& c = n.columns[i];
      if (c.error == 0 || c.isNull != 0) continue;
      c.bytes.resize(c.length);
      MYSQL_BIND& b = n.results[i];
      b.buffer = c.bytes.data();
      b.buffer_length = c.bytes.size();
      if (mysql_stmt_fetch_column(s, &b, static_cast<unsigned int>(i), 0) != 0) {
        finishStream();
        my_->recordFailure(s, Text());
        return -1;
      }
      rebind = true;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    Native::Column& c = n.columns[i];
    Ref<TDBType>& slot = values[i];
    const bool null = c.isNull != 0;
    if (i < columnNull.size()) columnNull[i] = null ? 1 : 0;
    if (null) {
      if (slot) slot->clear();
      continue;
    }
    my_values::fromBinary(c.how, &c.fixed, c.bytes.data(), c.length, slot);
  }
  if (rebind) mysql_stmt_bind_result(s, n.results.data());
  ++rows_;
  return 1;
}

int32_t TMariaDBResultSet::firstRow() {
  if (index == SQL_BeforeFirstRow) return nextRow();
  return 0;
}

int32_t TMariaDBResultSet::nextRow() {
  if (exhausted_ || native_->fieldCount == 0) return 0;
  if (held_) {
    held_ = false;
  } else {
    const int32_t got = fetch();
    if (got <= 0) {
      exhausted_ = true;
      if (got < 0) _isActive = 0;
      return 0;
    }
  }
  index = ++row_;
  return 1;
}

void TMariaDBResultSet::finishStream() {
  if (!streaming_) return;
  streaming_ = false;
  // The session runs nothing else before the stream's end, so what is left is read and
  // dropped (also when the connection closes: the client library reads it all the same);
  // freeing the result does that.
  if (plain_) {
    if (native_->result != nullptr) mysql_free_result(native_->result);
    native_->result = nullptr;
    MYSQL* m = my_native::conn(my_->databaseHandle());
    my_->noticeLoss(mysql_errno(m), mysql_sqlstate(m));
  } else if (stmtHandle != nullptr) {
    MYSQL_STMT* s = my_native::stmt(stmtHandle);
    mysql_stmt_free_result(s);
    my_->noticeLoss(mysql_stmt_errno(s), mysql_stmt_sqlstate(s));
  }
  my_->streamEnded();
}

int32_t TMariaDBResultSet::parameterIndex(const Text& name) {
  if (!prepared_ || name.empty()) return -1;
  const std::string wanted = toUtf8(name);
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == wanted) return static_cast<int32_t>(i);
  }
  return -1;
}

int64_t TMariaDBResultSet::lastInsertedId() {
  if (isActive() == 0 || !my_) return 0;
  return my_->lastInsertId();
}

int32_t TMariaDBResultSet::rowsAffected() {
  if (isActive() == 0) return -1;
  if (native_->fieldCount == 0) return static_cast<int32_t>(affected_);
  if (streaming_) return 0;
  if (!plain_ && stmtHandle != nullptr && !my_->streamsRows()) {
    return static_cast<int32_t>(mysql_stmt_num_rows(my_native::stmt(stmtHandle)));
  }
  if (plain_ && native_->result != nullptr) {
    return static_cast<int32_t>(mysql_num_rows(native_->result));
  }
  return static_cast<int32_t>(rows_);
}

}  // namespace dbframe
