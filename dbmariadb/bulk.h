// Not part of the public API: the MariaDB bulk insert, rows sent in chunks through the
// server's bulk protocol (one prepared INSERT run for an array of rows in one message).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "database/bulk.h"
#include "database/detail/all_or_none.h"

namespace dbframe {

class TDBMariaDB;
namespace my_arrays {
class Arrays;
}  // namespace my_arrays

// Rows are gathered column by column into a chunk, which goes to the server as one array
// execution of the prepared INSERT when it is full: by rows, by bytes (bounded well under
// the session's max_allowed_packet, so that memory stays bounded and the server never
// drops the session for a packet too large), or when a column's values change type. The
// chunks run inside a transaction or savepoint, so that a failure, or going without
// finish(), keeps nothing. A chunk the server refuses for its data is run again row by row
// inside the same scope, to name the row and give its own message.
class TMariaDBBulkInsert final : public TBulkInsert {
 public:
  // Begins an insert into the columns of table: the insert; null with the failure
  // recorded; or the base's insert when the server has no bulk protocol (MySQL).
  static std::unique_ptr<TBulkInsert> begin(TDBMariaDB& db, std::string_view table,
                                            const std::vector<std::string>& columns);
  TMariaDBBulkInsert(TDBMariaDB& db, std::size_t columns, void* stmt, std::size_t packetLimit);
  ~TMariaDBBulkInsert() override;

  // The connection's session ends under the insert (close(), open()): its statement is
  // closed with it, and nothing of the insert touches the next session.
  void sessionEnded() noexcept;

 protected:
  int32_t writeRow(const TNativeValue* values) override;
  int32_t writeEnd() override;
  void abandon() noexcept override;

 private:
  // Sends the gathered rows: 1, or 0 with the failure recorded and the bad row named.
  int32_t send();
  // Undoes everything after a failure (recorded before): answers 0.
  int32_t fail();
  void closeStatement() noexcept;

  TDBMariaDB& my_;
  detail::AllOrNone scope_;
  void* stmt_;               // the prepared INSERT (a MYSQL_STMT*), null once closed
  std::size_t packetLimit_;  // the bytes of values one message may carry
  std::size_t budget_;       // the bytes a chunk may take, more only for a long row
  std::unique_ptr<my_arrays::Arrays> chunk_;  // the rows not sent yet
  int64_t chunkFirst_ = 0;                    // the position of the chunk's first row
};

}  // namespace dbframe
