// Conversion of dbframe's 16-bit text to and from UTF-8, as it crosses to a database.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/types.h"

namespace dbframe {

// The UTF-8 encoding of text, carried as text of byte values (one character, 0..255,
// per byte). Each code unit encodes by itself (a lone surrogate as 3 bytes), except a
// high surrogate directly followed by a low one, which encodes as one 4-byte sequence.
Text convertISO8859toUTF8(const Text& text);

// Decodes the NUL-terminated UTF-8 string s (not null). No validation: 2- and 3-byte
// arithmetic is kept to 16 bits, U+2029 reads as a line feed, a well-formed 4-byte
// sequence gives its surrogate pair and any other lead F0..FF reads 3 bytes as code 0.
// A sequence cut off by the terminator is dropped; nothing past it is read.
Text convertUTF8toISO8859(const char* s);

// Decodes size bytes at s as convertUTF8toISO8859 does, skipping NUL lead bytes. Empty
// text when size <= 0 (s is then not read); never reads past the size bytes.
Text sizedUTF8toISO8859(const void* s, int32_t size);

// dbframe text from a UTF-8 std::string, decoded as the decoders above do (a well-formed
// 4-byte sequence gives a surrogate pair) but keeping NUL characters.
Text fromUtf8(std::string_view utf8);

// text as a UTF-8 std::string, encoded as convertISO8859toUTF8 does.
std::string toUtf8(const Text& text);

}  // namespace dbframe
