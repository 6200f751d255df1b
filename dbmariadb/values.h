// Not part of the public API: how the MariaDB driver reads a result column into the
// designed values, the same whichever protocol the row came by (the text of a plain query
// or the binary form of a prepared statement).
#pragma once

#include <cstddef>
#include <cstdint>

#include "database/resultset.h"
#include "database/types.h"
#include "dbmariadb/my_native.h"

namespace dbframe {
class TDBType;
}  // namespace dbframe

namespace dbframe::my_values {

// What a column's values are read as.
enum class Read : uint8_t {
  Int,           // TINYINT to MEDIUMINT, signed INT, YEAR: TDBInt
  Long,          // signed BIGINT: TDBLong
  UnsignedLong,  // unsigned INT and BIGINT: TDBLong, or TDBString above 2^63-1
  Float,         // FLOAT: TDBFloat
  Double,        // DOUBLE: TDBDouble
  Bit,           // BIT: the bits as an unsigned number, read as UnsignedLong
  Date,          // DATE, DATETIME, TIMESTAMP, TIME: TDBString, as the server writes them
  DateTime,
  Time,
  Text,  // character data, DECIMAL, JSON, ENUM, SET: TDBString
  Blob,  // binary data (the binary character set): TDBBlob
};

struct Column {
  Read read = Read::Text;
  uint32_t decimals = 0;  // digits after the second's point for the date-time reads
};

// How a field of a result is read.
Column columnOf(const MYSQL_FIELD& field);
// The field's value kind, DBTYPE_*, for the record and for schema descriptions.
int32_t kindOf(const MYSQL_FIELD& field);

// A DOUBLE's text as a plain query sends it, read as std::from_chars reads it (0 where it
// reads no number).
double doubleOfText(const char* data, unsigned long length);

// Fills slot from a value's bytes as a plain query sends them (text, or the raw bytes of
// binary data and BIT).
void fromText(const Column& column, const char* data, unsigned long length, Ref<TDBType>& slot);
// The same for a whole row of count columns (data and lengths as mysql_fetch_row and
// mysql_fetch_lengths answer them): each slot filled, or cleared for NULL, and each NULL
// flag set (1 NULL, 0 a value).
void fromTextRow(const Column* columns, std::size_t count, const char* const* data,
                 const unsigned long* lengths, Ref<TDBType>* slots, int8_t* nulls);
// The same from a prepared statement's fetch: fixed holds the integer (as int64_t, or its
// uint64_t bits when unsigned), the float, the double or the MYSQL_TIME the column is bound
// to; bytes and length the data of the other reads.
void fromBinary(const Column& column, const void* fixed, const char* bytes, unsigned long length,
                Ref<TDBType>& slot);

// The typed interface's reads (TQueryResultSet::readNative), without a value object: out
// from a value's bytes as a plain query sends them, or from a prepared statement's fetch
// (as fromBinary takes them). Text and blobs point into the bytes; what the driver writes
// as text itself (an unsigned number above 2^63-1, a date or time of the binary protocol)
// goes to scratch, the column's own kScratchBytes.
constexpr std::size_t kScratchBytes = 48;
void nativeFromText(const Column& column, const char* data, unsigned long length, char* scratch,
                    TNativeValue& out);
void nativeFromBinary(const Column& column, const void* fixed, const char* bytes,
                      unsigned long length, char* scratch, TNativeValue& out);
// One column of a plain query's current row as the typed interface's quick reads find it
// (TQueryResultSet::quickColumns()): where the result's current row and its lengths are
// kept, and how the column is read.
struct TextCell {
  const MYSQL_ROW* row;
  const unsigned long* const* lengths;
  Column how;
  uint32_t column;
};
// The quick reads of a row of TextCells: value(cells, column) answers &cells[column]. A
// NULL, a BIT, an unsigned number above 2^63-1 and bytes past 2^31-1 answer none of the
// four types, and the typed interface reads them through readNative instead.
extern const TNativeColumns kTextColumns;

// The number in out (Integer or Real, as read from column) as text in scratch: digits, or
// the shortest text that reads back as the same float or double.
void numberText(const Column& column, char* scratch, TNativeValue& out);

// Whether n bytes that the UTF-8 encoder wrote from dbframe text hold a lone surrogate
// (ED A0..ED BF), the only ill-formed sequence it writes: text that was not UTF-8 when it
// came in (TDBConnection::decodeInput keeps such bytes apart so).
bool holdsLoneSurrogate(const char* bytes, std::size_t n);

// A MYSQL_TIME as the server writes the read's type with that many decimals, into out
// (kScratchBytes at least); answers its length.
std::size_t timeText(const MYSQL_TIME& t, Read read, uint32_t decimals, char* out);

}  // namespace dbframe::my_values
