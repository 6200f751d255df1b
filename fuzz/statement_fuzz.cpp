// libFuzzer target for statements: any SQL text with bound values of every kind through
// a query on a fresh in-memory SQLite database, its rows walked, each outcome checked.
//
// Input: SQL NUL FLAGS VALUES. SQL is read as UTF-8. FLAGS picks the road (bits below).
// VALUES is a run of up to 16 values, each a kind byte and its payload. The kind byte's
// low four bits, modulo 10, pick text, int, long, float, double, copied blob, borrowed
// blob, null, a date kind, or the previous value again; its bit 4 binds at a position
// taken from the next byte instead of after the last one. Texts and blobs take a 16-bit
// length (up to 2047).
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dbsqlite/dbsqlite.h"
#include "fuzz/property_check.h"

using namespace dbframe;

namespace {

enum Flags : uint8_t {
  kRunWithText = 1,      // execute(sql) after binding (which drops the bindings)
  kRunAgain = 2,         // execute(u"") once more after the rows were walked
  kClearBindings = 4,    // clearBindValues() before running again
  kEnumerate = 8,        // walk the rows with the enumerator instead of nextRow
  kTransaction = 16,     // inside startTransaction, then commit (or rollback, below)
  kRollback = 32,        //
  kDescribeTables = 64,  // getTables and getTableInfo of each, with the DDL
};

constexpr int kMaxValues = 16;
constexpr int kMaxRows = 100;
// Virtual machine steps between two calls of the progress handler, and calls allowed.
constexpr int kProgressStride = 1000;
constexpr int kProgressCalls = 50;

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool done() const { return pos_ >= size_; }
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  // Up to n bytes, fewer at the end of the input; the span stays inside the input.
  const uint8_t* bytes(size_t n, size_t& got) {
    got = n < size_ - pos_ ? n : size_ - pos_;
    const uint8_t* p = data_ + pos_;
    pos_ += got;
    return p;
  }
  template <class T>
  T number() {
    T v{};
    size_t got = 0;
    const uint8_t* p = bytes(sizeof v, got);
    std::memcpy(&v, p, got);
    return v;
  }
  // Bytes up to the first NUL (consumed) or the end.
  const uint8_t* untilNul(size_t& got) {
    const size_t start = pos_;
    while (pos_ < size_ && data_[pos_] != 0)
      ++pos_;
    got = pos_ - start;
    if (pos_ < size_) ++pos_;
    return data_ + start;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

Text utf8Text(const uint8_t* p, size_t n) {
  return sizedUTF8toISO8859(p, static_cast<int32_t>(n));
}

// SQL that would reach the file system is not run: another database attached or
// written, or a library loaded. (The attach limit below refuses them as well.)
bool refused(const Text& sql) {
  Text lower = sql;
  for (char16_t& c : lower) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  for (const char16_t* word : {u"attach", u"vacuum", u"load_extension", u"temp_store"}) {
    if (lower.find(word) != Text::npos) return true;
  }
  return false;
}

int stopRunaway(void* calls) {
  return ++*static_cast<int*>(calls) > kProgressCalls ? 1 : 0;
}

// Keeps whatever the SQL asks within a small, quick, memory-only budget.
void limit(sqlite3* db, int* progressCalls) {
  // Short enough that a bound text or blob of the input can exceed it.
  sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1000);
  sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 10000);
  sqlite3_limit(db, SQLITE_LIMIT_COLUMN, 100);
  sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 100);
  sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 10);
  sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, 25000);
  sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, 8);
  sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 100);
  sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 100);
  sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 10);
  sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  // Temporary tables and large sorts stay in memory instead of spilling to files.
  sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  sqlite3_progress_handler(db, kProgressStride, stopRunaway, progressCalls);
}

// Either the step succeeded and the connection shows no error, or it failed and the
// connection shows one.
void checkOutcome(const Ref<TDBConnection>& db, int32_t r, const char* step) {
  if (r == 1 && db->hasError() == 0) return;
  if (r == 0 && db->hasError() == 1) return;
  std::fprintf(stderr, "statement_fuzz: %s answered %d with hasError %d\n", step,
               static_cast<int>(r), static_cast<int>(db->hasError()));
  std::abort();
}

void bindValues(const Ref<TDatabaseQuery>& q, Reader& in) {
  Ref<TDBType> last;
  for (int i = 0; i < kMaxValues && !in.done(); ++i) {
    const uint8_t k = in.byte();
    const bool atPosition = (k & 0x10) != 0;
    const int32_t position = atPosition ? static_cast<int8_t>(in.byte()) % 16 : 0;
    Ref<TDBType> v;
    size_t n = 0;
    switch ((k & 0x0F) % 10) {
      case 0: {
        const uint8_t* p = in.bytes(in.number<uint16_t>() & 0x7FF, n);
        v = TDBString::Set(utf8Text(p, n));
        break;
      }
      case 1:
        v = TDBInt::Set(in.number<int32_t>());
        break;
      case 2:
        v = TDBLong::Set(in.number<int64_t>());
        break;
      case 3:
        v = TDBFloat::Set(in.number<float>());
        break;
      case 4:
        v = TDBDouble::Set(in.number<double>());
        break;
      case 5:
      case 6: {
        // Kind 6 borrows the bytes: the input outlives the query.
        const uint8_t* p = in.bytes(in.number<uint16_t>() & 0x7FF, n);
        v = TDBBlob::Set(p, static_cast<int32_t>(n), (k & 0x0F) == 5 ? 1 : 0);
        break;
      }
      case 7:
        // Null: a value never set, or no value at all.
        if (in.byte() & 1) v = std::make_shared<TDBInt>();
        break;
      case 8: {
        const uint8_t which = in.byte() % 3;
        const int32_t a = in.number<int32_t>();
        const int32_t b = in.number<int32_t>();
        const int32_t c = in.number<int32_t>();
        if (which == 0) {
          v = TDBDate::Set(a, b, c);
        } else if (which == 1) {
          const int32_t hh = in.number<int32_t>();
          const int32_t mm = in.number<int32_t>();
          const int32_t ss = in.number<int32_t>();
          v = TDBDateTime::Set(a, b, c, hh, mm, ss);
        } else {
          v = TDBTime::Set(a, b, c);
        }
        break;
      }
      default:
        // The value bound last, bound once more: bindings share their values.
        v = last;
        break;
    }
    if (atPosition) {
      q->bindValue(position, v);
    } else {
      q->addBindValue(v);
    }
    last = v;
  }
}

void readRow(const Ref<TDatabaseQuery>& q, const Ref<TQueryRecord>& record) {
  const int32_t n = record ? record->count() : 0;
  for (int32_t i = -1; i <= n; ++i) {
    if (Ref<TDBType> v = q->value(i)) {
      v->getString();
      v->getLong();
      v->getDouble();
      v->getBlob();
    }
  }
  for (int32_t i = 0; i < n; ++i) {
    record->getString(i);
    record->getLong(i);
    record->getDouble(i);
    record->getFloat(i);
    if (Ref<TQueryField> f = record->getField(i)) {
      record->getDoubleByName(f->name);
      record->getStringByName(f->name);
      record->getIntByName(f->name);
      record->indexOf(f->name);
    }
  }
}

void walkRows(const Ref<TDatabaseQuery>& q, bool enumerate) {
  int rows = 0;
  if (enumerate) {
    for (const Ref<TQueryRecord>& record : q->rows()) {
      readRow(q, record);
      if (++rows == kMaxRows) break;
    }
  } else {
    while (rows < kMaxRows && q->nextRow() == 1) {
      readRow(q, q->rowRecord());
      ++rows;
    }
  }
  q->rowsAffected();
  q->lastInsertedId();
  q->rowIndex();
}

void describeTables(const Ref<TDBConnection>& db) {
  for (const Text& name : db->getTables()) {
    if (Ref<TDBTable> table = db->getTableInfo(name, 1)) {
      for (const Ref<TDBColumn>& column : table->columns) {
        if (column && column->defaultValue) column->defaultValue->getString();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 8192) return 0;
  Reader in(data, size);
  size_t sqlBytes = 0;
  const uint8_t* sqlStart = in.untilNul(sqlBytes);
  const Text sql = utf8Text(sqlStart, sqlBytes);
  if (refused(sql)) return 0;
  const uint8_t flags = in.byte();

  Ref<TDBConnection> db = LoadDatabase(u"SQLITE", u":memory:", u"", 0, u"", u"", u"", u"");
  check(db && db->isOpen() == 1, "the in-memory database did not open");
  int progressCalls = 0;
  limit(static_cast<sqlite3*>(db->databaseHandle()), &progressCalls);

  if (flags & kTransaction) checkOutcome(db, db->startTransaction(), "startTransaction");
  {
    // The query stays alive through the end of the transaction, which must rewind it.
    Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
    int32_t r = 0;
    if (flags & kRunWithText) {
      bindValues(q, in);
      r = q->execute(sql);
    } else {
      checkOutcome(db, q->prepare(sql), "prepare");
      bindValues(q, in);
      r = q->execute(u"");
    }
    checkOutcome(db, r, "execute");
    walkRows(q, (flags & kEnumerate) != 0);
    if (flags & kRunAgain) {
      if (flags & kClearBindings) q->clearBindValues();
      progressCalls = 0;
      db->resetError();
      checkOutcome(db, q->execute(u""), "execute again");
      walkRows(q, (flags & kEnumerate) != 0);
    }
    if (flags & kTransaction) {
      // The statement may have ended the transaction itself: either outcome is sound.
      progressCalls = 0;
      db->resetError();
      const int32_t r = (flags & kRollback) ? db->rollback() : db->commit();
      checkOutcome(db, r, "commit or rollback");
    }
  }
  if (flags & kDescribeTables) {
    progressCalls = 0;
    describeTables(db);
  }
  db->close();
  return 0;
}
