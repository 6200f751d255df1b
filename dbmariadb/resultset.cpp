// The MariaDB result set: rewriting placeholders, preparing statements, running them over
// either protocol (bracketed for cancel()), and what the server counted.
#include "dbmariadb/resultset.h"

#include <string>

#include "database/connection.h"
#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/record.h"
#include "database/textconv.h"
#include "database/value.h"
#include "dbmariadb/cancel.h"
#include "dbmariadb/connection.h"
#include "dbmariadb/placeholders.h"
#include "dbmariadb/resultset_native.h"

namespace dbframe {
namespace {

constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

using my_placeholders::Verb;

}  // namespace

TMariaDBResultSet::TMariaDBResultSet() : native_(std::make_unique<Native>()) {
  keepsBaseReads();
}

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
  valuesPending_ = false;
  quickColumns_ = 0;
  finishStream();
  Native& n = *native_;
  if (n.result != nullptr) mysql_free_result(n.result);
  n.result = nullptr;
  n.row = nullptr;
  n.lengths = nullptr;
  if (stmtHandle != nullptr && n.fieldCount != 0) {
    mysql_stmt_free_result(my_native::stmt(stmtHandle));
  }
  n.fields = nullptr;
  n.fieldCount = 0;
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
  forgetNativeBinds();
  resultsBound_ = false;
  prepared_ = false;
  exhausted_ = true;
  _isActive = 0;
  return 0;
}

int32_t TMariaDBResultSet::reset() {
  valuesPending_ = false;
  quickColumns_ = 0;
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
  // The session reads utf8mb4: text that is not UTF-8 would reach it as other characters.
  if (my_values::holdsLoneSurrogate(text.data(), n)) {
    conn->setError(u"Error preparing statement", u"the text is not valid UTF-8", kStatement, 0);
    conn->error()->setSqlState(u"22021");
    free();
    return 0;
  }
  my_placeholders::Dialect dialect;
  dialect.backslashEscapes = my_->backslashEscapes();
  parameterCount_ =
      my_placeholders::rewrite(std::string_view(text.data(), n), dialect, sql_, names_, markers_);
  verb_ = -1;
  if ((typedUse_ & kOneStatement) != 0 && my_placeholders::holdsSecondStatement(sql_, dialect)) {
    conn->setError(u"Error preparing statement",
                   u"the text holds a second statement after the first; run several statements "
                   u"as a script",
                   kStatement, 0);
    free();
    return 0;
  }
  native_->parameters.resize(static_cast<std::size_t>(parameterCount_));
  // A plain query takes one round trip where a prepared statement takes two (prepare and
  // execute) and a third message to close it. No value is ever pasted into its text:
  // executeQuery's statement has no bindings (one with parameters fails as a count
  // mismatch), and the typed interface's runs one with parameters prepared.
  plain_ = oneShot_ || ((typedUse_ & kRunOnce) != 0 && parameterCount_ == 0);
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

int32_t TMariaDBResultSet::execute() {
  if (my_ && my_->refuseWhileStreaming(this, u"Error executing statement")) return 0;
  index = SQL_BeforeFirstRow;
  exhausted_ = true;
  dropResult();
  if (!prepared_ || !my_ || my_->databaseHandle() == nullptr) {
    _isActive = 0;
    forgetNativeBinds();
    if (conn) conn->setError(u"No statement is prepared", Text(), kStatement, 0);
    return 0;
  }
  if (!boundInFull()) {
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
  // Only a statement inside a transaction is asked what it does to it.
  if (wasInTransaction) {
    if (verb_ < 0) verb_ = static_cast<int8_t>(my_placeholders::verbOf(sql_));
    if (my_->refuseImplicitCommit(verb_ == static_cast<int8_t>(Verb::CommitsImplicitly),
                                  u"Error executing statement")) {
      forgetNativeBinds();
      _isActive = 0;
      return 0;
    }
  }
  const int32_t ran = plain_ ? runPlain() : runPrepared();
  forgetNativeBinds();
  if (ran == 0) {
    my_->transactionHeld(wasInTransaction, true);
    _isActive = 0;
    return 0;
  }
  if (wasInTransaction && verb_ == static_cast<int8_t>(Verb::EndsTransaction)) {
    // The program ended the transaction itself: not the server behind its back.
    my_->transactionEndedBySql();
  } else if (!my_->transactionHeld(wasInTransaction, false)) {
    dropResult();
    _isActive = 0;
    return 0;
  }
  return accept();
}

int64_t TMariaDBResultSet::executeNative(const TNativeValue* args, int32_t count, bool borrowed,
                                         bool rowsWanted) {
  // Where a query's execute would refuse to run (a closed connection), it runs itself.
  if (!my_ || my_->isOpen() == 0 || !prepared_) {
    return TQueryResultSet::executeNative(args, count, borrowed, rowsWanted);
  }
  for (int32_t p = 0; p < count; ++p) {
    if (bindNative(p, args[p], borrowed) != 1) return kNativeFailed;
  }
  if (execute() == 0) return kNativeFailed;
  // As a query's execute does once the result set has run.
  my_->resetError();
  const int64_t changed = changedRows();
  if (!rowsWanted) reset();
  return changed;
}

int32_t TMariaDBResultSet::runPlain() {
  MYSQL* m = my_native::conn(my_->databaseHandle());
  Native& n = *native_;
  TMariaDBCanceller& canceller = my_->canceller();
  canceller.begin();
  if (mysql_real_query(m, sql_.data(), sql_.size()) != 0) {
    canceller.end();
    // What SQLite would have refused to compile reads the same through either driver.
    my_->recordFailure(nullptr, Text(), true);
    return 0;
  }
  n.fieldCount = mysql_field_count(m);
  if (n.fieldCount == 0) {
    canceller.end();
    affected_ = static_cast<int64_t>(mysql_affected_rows(m));
    my_->noteInsertId(mysql_insert_id(m));
    return 1;
  }
  n.result = my_->streamsRows() ? mysql_use_result(m) : mysql_store_result(m);
  if (n.result == nullptr) {
    canceller.end();
    n.fieldCount = 0;
    my_->recordFailure(nullptr, Text());
    return 0;
  }
  n.fields = mysql_fetch_fields(n.result);
  if (my_->streamsRows()) {
    // The server runs the statement until its last row is read.
    streaming_ = true;
    my_->streamStarted(this);
  } else {
    canceller.end();
  }
  return 1;
}

int32_t TMariaDBResultSet::runPrepared() {
  MYSQL_STMT* s = my_native::stmt(stmtHandle);
  if (bindParameters() == 0) return 0;
  TMariaDBCanceller& canceller = my_->canceller();
  canceller.begin();
  if (mysql_stmt_execute(s) != 0) {
    canceller.end();
    my_->recordFailure(s, Text());
    return 0;
  }
  Native& n = *native_;
  n.fieldCount = mysql_stmt_field_count(s);
  if (n.fieldCount == 0) {
    canceller.end();
    affected_ = static_cast<int64_t>(mysql_stmt_affected_rows(s));
    my_->noteInsertId(mysql_stmt_insert_id(s));
    return 1;
  }
  n.fields = s->fields;
  if (!bindResults()) {
    canceller.end();
    failMidResult();
    return 0;
  }
  if (my_->streamsRows()) {
    streaming_ = true;
    my_->streamStarted(this);
    return 1;
  }
  const bool stored = mysql_stmt_store_result(s) == 0;
  canceller.end();
  if (stored) return 1;
  failMidResult();
  return 0;
}

void TMariaDBResultSet::failMidResult() {
  MYSQL_STMT* s = my_native::stmt(stmtHandle);
  my_->recordFailure(s, Text());
  if (streaming_) {
    finishStream();
    return;
  }
  // The client library loses its way in a statement whose stored result failed part-way
  // (the next execute waits for an answer that never comes): a reset sets it straight.
  if (my_->isOpen() == 1) mysql_stmt_reset(s);
  native_->fieldCount = 0;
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
  Native& n = *native_;
  if (n.columns.size() != static_cast<std::size_t>(columns) || plain_) {
    n.columns.resize(static_cast<std::size_t>(columns));
    n.hows.resize(static_cast<std::size_t>(columns));
    for (int32_t i = 0; i < columns; ++i)
      n.hows[static_cast<std::size_t>(i)] = my_values::columnOf(n.fields[i]);
  }
  if (plain_) {
    // The typed interface reads a plain query's row through these, without a call into
    // the result set, once a row is current.
    n.cells.resize(static_cast<std::size_t>(columns));
    for (int32_t i = 0; i < columns; ++i) {
      const auto k = static_cast<std::size_t>(i);
      n.cells[k] = my_values::TextCell{&n.row, &n.lengths, n.hows[k], static_cast<uint32_t>(i)};
    }
    nativeColumns_ = &my_values::kTextColumns;
    nativeStatement_ = n.cells.data();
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

void TMariaDBResultSet::finishStream() {
  if (!streaming_) return;
  streaming_ = false;
  // The session runs nothing else before the stream's end, so what is left is read and
  // dropped (also when the connection closes: the client library reads it all the same);
  // freeing the result does that.
  if (plain_) {
    if (native_->result != nullptr) mysql_free_result(native_->result);
    native_->result = nullptr;
    native_->row = nullptr;
    MYSQL* m = my_native::conn(my_->databaseHandle());
    my_->noticeLoss(mysql_errno(m), mysql_sqlstate(m));
  } else if (stmtHandle != nullptr) {
    MYSQL_STMT* s = my_native::stmt(stmtHandle);
    mysql_stmt_free_result(s);
    my_->noticeLoss(mysql_stmt_errno(s), mysql_stmt_sqlstate(s));
  }
  my_->canceller().end();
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
  if (plain_ && native_->result != nullptr && !my_->streamsRows()) {
    return static_cast<int32_t>(mysql_num_rows(native_->result));
  }
  return static_cast<int32_t>(rows_);
}

int64_t TMariaDBResultSet::changedRows() {
  if (isActive() == 0) return 0;
  if (verb_ < 0) verb_ = static_cast<int8_t>(my_placeholders::verbOf(sql_));
  // The server counts rows a schema change copied (ALTER TABLE) or filled (CREATE ... SELECT)
  // too: only the statements that change rows count theirs.
  if (verb_ != static_cast<int8_t>(Verb::ChangesRows)) return 0;
  if (native_->fieldCount == 0) return affected_ > 0 ? affected_ : 0;
  // INSERT ... RETURNING: its rows, as far as they are known.
  const int32_t n = rowsAffected();
  return n > 0 ? n : 0;
}

}  // namespace dbframe
