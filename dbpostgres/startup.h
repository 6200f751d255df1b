// Not part of the public API: starting a libpq session so that, when the server refuses
// it, the SQLSTATE the server gave is known as well as libpq's words.
#pragma once

#include <string>

#include "dbpostgres/pg_native.h"

namespace dbframe::pg_startup {

// Connects with the keywords and values (null-terminated arrays, as PQconnectdbParams
// takes them) and answers the connection, null only when libpq could not make one. A
// failed one still needs PQfinish; failure() reads why it failed.
PGconn* connect(const char* const* keys, const char* const* values);

// Why c failed to connect, in libpq's words (the server's refusal as libpq writes it,
// nothing added), and in state the SQLSTATE the server gave, or empty when it gave none
// (no server, a timeout, a refused certificate).
std::string failure(PGconn* c, std::string& state);

}  // namespace dbframe::pg_startup
