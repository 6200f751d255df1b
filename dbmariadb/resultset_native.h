// Not part of the public API: what a MariaDB result set holds of the client library's
// structures (the parameters it binds, the columns a fetch writes, the plain query's rows),
// shared by the files that prepare, bind and read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "dbmariadb/arrays.h"
#include "dbmariadb/my_native.h"
#include "dbmariadb/resultset.h"
#include "dbmariadb/values.h"

namespace dbframe {

struct TMariaDBResultSet::Native {
  // One bound value per parameter, read by the statement's markers during each execute.
  struct Parameter {
    enum_field_types type = MYSQL_TYPE_NULL;
    int32_t i32 = 0;
    int64_t i64 = 0;
    double real = 0;
    std::string text;  // a text as sent, or a small blob's copy
    const void* buffer = nullptr;
    unsigned long length = 0;
  };
  // One result column: where the fetch writes it.
  struct Column {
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
    char scratch[my_values::kScratchBytes];  // text the driver writes for readNative
  };

  std::vector<Parameter> parameters;
  std::vector<uint8_t> boundNative;  // by parameter: bindNative set it for the next run
  int32_t nativeCount = 0;           // how many are so
  std::vector<MYSQL_BIND> markers;   // what the next bind sends
  std::vector<MYSQL_BIND> sent;      // what the statement was last bound with
  std::vector<Column> columns;
  std::vector<my_values::Column> hows;     // how each column is read, side by side for a row
  std::vector<my_values::TextCell> cells;  // a plain query's columns for the quick reads
  std::vector<MYSQL_BIND> results;
  MYSQL_RES* result = nullptr;             // a plain query's rows
  MYSQL_ROW row = nullptr;                 // its current row
  const unsigned long* lengths = nullptr;  // and that row's lengths
  MYSQL_FIELD* fields = nullptr;           // the result's column descriptions
  unsigned int fieldCount = 0;

  // A batch under way (Statement::execMany): the executions not sent yet, by marker.
  std::unique_ptr<my_arrays::Arrays> batch;
  std::vector<TNativeValue> batchRow;  // the execution being gathered
  std::size_t batchLimit = 0;          // the bytes of values one message may carry
  int64_t batchFirst = 0;              // the position of the first execution not sent
};

}  // namespace dbframe
