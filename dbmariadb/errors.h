// Not part of the public API: what the MariaDB driver makes of a server or client error
// number and its SQLSTATE: the kind of failure, whether it is worth trying again, whether
// the session is gone, and the fixed texts of the numbers a program meets most.
#pragma once

#include <cstdint>

#include "database/types.h"

namespace dbframe::my_errors {

// Whether the failure means the session is gone: the client lost the server (2006, 2013,
// 2055, ...), the server ended the session (1927, killed; 1053, shutting down), or the
// state is of class 08.
bool sessionLost(uint32_t code, const char* state);
// ERROR_CONNECTION for a lost session, ERROR_TRANSACTION for class 40 (a deadlock),
// ERROR_STATEMENT otherwise.
int32_t kindOf(uint32_t code, const char* state);
// 1 for a deadlock (1213, or any 40001) and a lock wait timeout (1205).
int32_t retryable(uint32_t code, const char* state);
// A failure of the server's parser or name lookup (class 42): SQLite reports these from
// its prepare, and the driver tells them with the same prefix.
bool compileFailure(const char* state);
// "ER_DUP_ENTRY (SQLSTATE 23000)" and the like for the numbers a program is likely to act
// on; empty text for any other.
Text describe(int32_t code);

}  // namespace dbframe::my_errors
