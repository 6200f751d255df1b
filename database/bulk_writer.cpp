// The typed bulk insert: the values a row's conversions bind, collected for the driver's
// insert, and the writer's life.
#include "database/bulk_writer.h"

#include <string>
#include <utility>
#include <vector>

#include "database/bulk.h"
#include "database/connection.h"
#include "database/exception.h"
#include "database/session.h"

namespace dbframe {
namespace detail {
namespace {

// Takes the values that Conversion<T>::bind hands to a row's Params. Not a statement: only
// the binding side of the door is used.
class RowSink final : public TQueryResultSet {
 public:
  // Both vectors get their full size here and are never resized, so the pointer from row(), which
  // Bulk keeps as row_, stays good for the sink's whole life.
  RowSink(const Ref<TDBConnection>& db, TBulkInsert& insert)
      : insert_(insert), values_(insert.columns()), texts_(insert.columns()) {
    // CellAccess::refused looks for the recorded failure on the sink's connection, so the sink
    // needs one although it runs no statement.
    conn = db;
  }

  void clearRow() {
    // Clearing every slot keeps a value of the previous row from reaching the next one when a
    // conversion binds nothing.
    for (TNativeValue& v : values_)
      v = TNativeValue();
    refused_ = false;
  }
  TNativeValue* row() { return values_.data(); }
  bool refused() const { return refused_; }

  // Called for values that are not staged, such as those of CellAccess::bindCopy. The position is
  // used unchecked: beginRow has already matched the number of values to the number of columns.
  int32_t bindNative(int32_t position, const TNativeValue& value, bool borrowed) override {
    TNativeValue& slot = values_[static_cast<std::size_t>(position)];
    slot = value;
    // Bytes that die with the conversion's own temporaries (an instant's text) are kept.
    if (!borrowed && (value.kind == TNativeValue::Text || value.kind == TNativeValue::Blob)) {
      std::string& kept = texts_[static_cast<std::size_t>(position)];
      // A null pointer becomes an empty string. The copy stays until this column is bound again,
      // long enough because addRow reads the bytes before it returns.
      kept.assign(value.data != nullptr ? value.data : "", value.size);
      slot.data = kept.data();
    }
    return 1;
  }
  int32_t bindValue(int32_t position, const Ref<TDBType>& value) override {
    const auto slot = static_cast<std::size_t>(position);
    // CellAccess::bindValue drops the result of this call, so the flag carries a refusal on to
    // endRow, which throws it.
    if (insert_.nativeOf(value, texts_[slot], values_[slot]) == 0) refused_ = true;
    return 0;
  }

  int32_t executeQuery(const Text&) override { return 0; }
  int32_t prepare(const Text&) override { return 0; }
  int32_t execute() override { return 0; }
  int32_t firstRow() override { return 0; }
  int32_t nextRow() override { return 0; }
  int64_t lastInsertedId() override { return 0; }
  int32_t rowsAffected() override { return -1; }

 private:
  TBulkInsert& insert_;
  std::vector<TNativeValue> values_;
  std::vector<std::string> texts_;  // bytes kept for a row, by column
  bool refused_ = false;
};

class Bulk final : public BulkCore {
 public:
  Bulk(std::shared_ptr<SessionCore> session, std::unique_ptr<TBulkInsert> insert)
      : session_(std::move(session)), insert_(std::move(insert)) {
    rows_ = std::make_shared<RowSink>(session_->conn, *insert_);
    sink_ = rows_.get();
    row_ = rows_->row();
  }

  void beginRow(std::size_t n) override {
    // A row whose conversion threw was never handed over: the insert cannot go on whole.
    if (inRow_) insert_.reset();
    if (!insert_ || insert_->over()) {
      throw Error("the bulk insert is over (finished, failed or abandoned)");
    }
    if (n != insert_->columns()) {
      // Both numbers are read before reset() destroys the insert. Rows count from 0, so after four
      // accepted rows the message names row 4.
      const std::size_t columns = insert_->columns();
      const int64_t row = insert_->rows();
      insert_.reset();
      throw Error("the bulk insert has " + std::to_string(columns) + " columns, but " +
                  std::to_string(n) + " values were given for row " + std::to_string(row));
    }
    rows_->clearRow();
    inRow_ = true;
  }
  void endRow() override {
    inRow_ = false;
    TDBConnection& db = *session_->conn;
    if (rows_->refused()) {
      insert_.reset();
      throw Error::recordedOn(db);
    }
    if (insert_->addRow(rows_->row()) == 0) {
      // The Error is built before the insert goes, so that undoing the rows cannot disturb the
      // failure it reports.
      Error failed = Error::recordedOn(db);
      insert_.reset();
      throw failed;
    }
  }
  int64_t finish() override {
    if (inRow_) insert_.reset();
    if (!insert_ || insert_->over()) {
      throw Error("the bulk insert is over (finished, failed or abandoned)");
    }
    // The count is taken while the insert still exists; it is returned only when finish()
    // succeeded.
    const int64_t rows = insert_->rows();
    const int32_t done = insert_->finish();
    insert_.reset();
    if (done == 0) throw Error::recordedOn(*session_->conn);
    return rows;
  }

 private:
  // Members are destroyed in reverse order: the sink, which refers to the insert, goes first, then
  // the insert, and last this share of the session, whose connection the insert needs until its
  // end.
  std::shared_ptr<SessionCore> session_;
  std::unique_ptr<TBulkInsert> insert_;  // null once over
  std::shared_ptr<RowSink> rows_;
  bool inRow_ = false;
};

}  // namespace

BulkCore::~BulkCore() = default;

}  // namespace detail

BulkWriter::BulkWriter(std::unique_ptr<detail::BulkCore> core) : core_(std::move(core)) {}
BulkWriter::BulkWriter(BulkWriter&&) noexcept = default;
// Assigning over a writer whose insert is unfinished destroys its core, and so undoes the rows it
// had taken.
BulkWriter& BulkWriter::operator=(BulkWriter&&) noexcept = default;
BulkWriter::~BulkWriter() = default;

int64_t BulkWriter::finish() {
  // The core is null only in a writer that was moved from.
  if (!core_) throw Error("the bulk insert is over (finished, failed or abandoned)");
  return core_->finish();
}

BulkWriter Session::bulkInsert(std::string_view table, const std::vector<std::string>& columns) {
  TDBConnection& db = *core_->conn;
  db.resetError();
  std::unique_ptr<TBulkInsert> insert = db.beginBulkInsert(table, columns);
  if (!insert) throw Error::recordedOn(db);
  // The writer shares the session's core, so the connection stays even if the Session object goes
  // first.
  return BulkWriter(std::make_unique<detail::Bulk>(core_, std::move(insert)));
}

}  // namespace dbframe
