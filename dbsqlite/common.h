// The SQLite result codes and datatype codes as named constants, for programs that
// read a connection's native error code without including sqlite3.h.
//
// sqlite3.h defines the same names as macros with the same values, so each constant is
// declared only where that macro is absent: this header and sqlite3.h may be included
// together, in either order.
#pragma once

#include <cstdint>

// NOLINTBEGIN: the names are SQLite's own.
// Result codes.
#ifndef SQLITE_OK
constexpr int32_t SQLITE_OK = 0;
#endif
#ifndef SQLITE_ERROR
constexpr int32_t SQLITE_ERROR = 1;
#endif
#ifndef SQLITE_INTERNAL
constexpr int32_t SQLITE_INTERNAL = 2;
#endif
#ifndef SQLITE_PERM
constexpr int32_t SQLITE_PERM = 3;
#endif
#ifndef SQLITE_ABORT
constexpr int32_t SQLITE_ABORT = 4;
#endif
#ifndef SQLITE_BUSY
constexpr int32_t SQLITE_BUSY = 5;
#endif
#ifndef SQLITE_LOCKED
constexpr int32_t SQLITE_LOCKED = 6;
#endif
#ifndef SQLITE_NOMEM
constexpr int32_t SQLITE_NOMEM = 7;
#endif
#ifndef SQLITE_READONLY
constexpr int32_t SQLITE_READONLY = 8;
#endif
#ifndef SQLITE_INTERRUPT
constexpr int32_t SQLITE_INTERRUPT = 9;
#endif
#ifndef SQLITE_IOERR
constexpr int32_t SQLITE_IOERR = 10;
#endif
#ifndef SQLITE_CORRUPT
constexpr int32_t SQLITE_CORRUPT = 11;
#endif
#ifndef SQLITE_NOTFOUND
constexpr int32_t SQLITE_NOTFOUND = 12;
#endif
#ifndef SQLITE_FULL
constexpr int32_t SQLITE_FULL = 13;
#endif
#ifndef SQLITE_CANTOPEN
constexpr int32_t SQLITE_CANTOPEN = 14;
#endif
#ifndef SQLITE_PROTOCOL
constexpr int32_t SQLITE_PROTOCOL = 15;
#endif
#ifndef SQLITE_EMPTY
constexpr int32_t SQLITE_EMPTY = 16;
#endif
#ifndef SQLITE_SCHEMA
constexpr int32_t SQLITE_SCHEMA = 17;
#endif
#ifndef SQLITE_TOOBIG
constexpr int32_t SQLITE_TOOBIG = 18;
#endif
#ifndef SQLITE_CONSTRAINT
constexpr int32_t SQLITE_CONSTRAINT = 19;
#endif
#ifndef SQLITE_MISMATCH
constexpr int32_t SQLITE_MISMATCH = 20;
#endif
#ifndef SQLITE_MISUSE
constexpr int32_t SQLITE_MISUSE = 21;
#endif
#ifndef SQLITE_NOLFS
constexpr int32_t SQLITE_NOLFS = 22;
#endif
#ifndef SQLITE_AUTH
constexpr int32_t SQLITE_AUTH = 23;
#endif
#ifndef SQLITE_ROW
constexpr int32_t SQLITE_ROW = 100;
#endif
#ifndef SQLITE_DONE
constexpr int32_t SQLITE_DONE = 101;
#endif

// Datatype codes (storage classes).
#ifndef SQLITE_INTEGER
constexpr int32_t SQLITE_INTEGER = 1;
#endif
#ifndef SQLITE_FLOAT
constexpr int32_t SQLITE_FLOAT = 2;
#endif
#ifndef SQLITE_TEXT
constexpr int32_t SQLITE_TEXT = 3;
#endif
#ifndef SQLITE_BLOB
constexpr int32_t SQLITE_BLOB = 4;
#endif
#ifndef SQLITE_NULL
constexpr int32_t SQLITE_NULL = 5;
#endif
// NOLINTEND
