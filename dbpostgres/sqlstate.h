// Not part of the public API: the five-character SQLSTATE of a server error packed into
// the error object's 32-bit native code, and the kind of failure each state is.
#pragma once

#include <cstdint>
#include <string>

#include "database/types.h"

namespace dbframe::pg_sqlstate {

// The state read as a base-36 number (digits and upper-case letters; 36^5 fits 31 bits);
// 0 for a missing or malformed state and for "00000".
int32_t pack(const char* state);
// The five characters of a packed code; empty for 0 or a code no state packs to.
std::string unpack(int32_t code);
// ERROR_CONNECTION for class 08 or a lost connection, ERROR_TRANSACTION for class 40 and
// 25P02, ERROR_STATEMENT otherwise.
int32_t kindOf(const char* state, bool connectionLost);
// "SQLSTATE xxxxx", with the condition's name after it where it is a common one; empty
// for 0 (no state) and for a code no state packs to.
Text describe(int32_t code);

}  // namespace dbframe::pg_sqlstate
