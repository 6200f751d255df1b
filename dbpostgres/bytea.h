// Not part of the public API: bytea as the server writes it in text results, in either of
// its output forms, back to bytes.
#pragma once

#include <string>

namespace dbframe::pg_bytea {

// Replaces out with the bytes of the length characters at text: the hex form ("\x0aff")
// or the escape form ("a\\\000", where a backslash is always followed by another or by
// three octal digits, so that it can never begin "\x"). What is neither reads as what it
// holds of the escape form, a malformed escape as the characters written.
void decode(const char* text, int length, std::string& out);

}  // namespace dbframe::pg_bytea
