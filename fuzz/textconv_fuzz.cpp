// libFuzzer target for the UTF-8 codec: the decoders stay inside their input, whatever the
// bytes, and decoding what the encoder produced gives the text back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "database/detail/utf8.h"
#include "database/textconv.h"
#include "fuzz/property_check.h"

using dbframe::Text;

namespace {

// Decodes from a heap block of exactly n bytes, so that a read past it is caught by
// AddressSanitizer. With n 0 the pointer given is the end of a block: not to be read.
Text decodeSized(const unsigned char* bytes, size_t n) {
  if (n == 0) {
    const auto block = std::make_unique<unsigned char[]>(1);
    return dbframe::sizedUTF8toISO8859(block.get() + 1, 0);
  }
  const auto block = std::make_unique<unsigned char[]>(n);
  std::memcpy(block.get(), bytes, n);
  return dbframe::sizedUTF8toISO8859(block.get(), static_cast<int32_t>(n));
}

// Decodes from a heap block holding the n bytes and a terminator, nothing more.
Text decodeTerminated(const unsigned char* bytes, size_t n) {
  const auto block = std::make_unique<char[]>(n + 1);
  std::memcpy(block.get(), bytes, n);
  block[n] = '\0';
  return dbframe::convertUTF8toISO8859(block.get());
}

// What decoding gives back for one character of encoded text.
char16_t decodedAs(char16_t c) {
  return c == 0x2029 ? u'\n' : c;
}

// Arbitrary bytes through both decoders.
void decodeBytes(const uint8_t* data, size_t size) {
  const Text sized = decodeSized(data, size);
  check(sized.size() <= size, "sized decoding gave more characters than bytes");

  // The terminated decoder sees the bytes up to the first NUL, where the sized one sees
  // the same bytes when given only them: no NUL among them, so nothing is skipped.
  const void* nul = size > 0 ? std::memchr(data, 0, size) : nullptr;
  const size_t upToNul = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  const Text terminated = decodeTerminated(data, size);
  check(terminated == decodeSized(data, upToNul),
        "terminated decoding differs from sized decoding of the same bytes");

  // The decoder behind both, reusing a buffer that held something else.
  Text reused = u"stale contents";
  dbframe::detail::decodeUtf8(data, size, true, reused);
  check(reused == sized, "decodeUtf8 into a used buffer differs from sizedUTF8toISO8859");
}

// The bytes read as 16-bit code units (little-endian pairs), encoded and decoded again.
void roundTrip(const uint8_t* data, size_t size) {
  Text text;
  text.reserve(size / 2);
  for (size_t i = 0; i + 1 < size; i += 2)
    text += static_cast<char16_t>(data[i] | (data[i + 1] << 8));

  const Text encoded = dbframe::convertISO8859toUTF8(text);
  check(encoded.size() <= 3 * text.size(), "encoding took more than three bytes a unit");
  std::string bytes;
  bytes.reserve(encoded.size());
  for (char16_t c : encoded) {
    check(c <= 0xFF, "encoding gave a character that is no byte value");
    bytes += static_cast<char>(c);
  }

  std::string direct = "stale contents";
  dbframe::detail::encodeUtf8(text.data(), text.size(), direct);
  check(direct == bytes, "encodeUtf8 differs from convertISO8859toUTF8");

  // Character 0 encodes as the byte 0 and no other character's bytes hold a 0: the sized
  // decoder skips those bytes, the terminated one stops at the first.
  Text withoutNul;
  Text toFirstNul;
  bool nulSeen = false;
  for (char16_t c : text) {
    if (c == 0) {
      nulSeen = true;
      continue;
    }
    withoutNul += decodedAs(c);
    if (!nulSeen) toFirstNul += decodedAs(c);
  }
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  check(decodeSized(raw, bytes.size()) == withoutNul,
        "sized decoding of the encoding does not give the text back");
  check(decodeTerminated(raw, bytes.size()) == toFirstNul,
        "terminated decoding of the encoding does not give the text back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The decoders take a 32-bit byte count.
  if (size > (1u << 20)) return 0;
  decodeBytes(data, size);
  roundTrip(data, size);
  return 0;
}
