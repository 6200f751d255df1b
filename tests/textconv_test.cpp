// Tests of the UTF-8 codec: exact bytes each way, the round trip of any text, and that
// the decoders stay inside inputs that end in the middle of a sequence.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "database/database.h"
#include "database/detail/ascii_widen.h"
#include "database/detail/utf8.h"
#include "support/temp_dir.h"

namespace dbframe {
namespace {

using Bytes = std::vector<unsigned char>;

std::string hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string hex(const Text& t) {
  std::string s;
  char buf[8];
  for (char16_t c : t) {
    std::snprintf(buf, sizeof buf, "%s%04X", s.empty() ? "" : " ", static_cast<unsigned>(c));
    s += buf;
  }
  return s;
}

Bytes encode(const Text& t) {
  const Text e = convertISO8859toUTF8(t);
  Bytes out;
  for (char16_t c : e) {
    EXPECT_LE(c, 255) << "not a byte value in the encoding of " << hex(t);
    out.push_back(static_cast<unsigned char>(c));
  }
  return out;
}

// Decodes from a heap block of exactly the input's size, so that a read past it is
// caught by AddressSanitizer.
Text decodeSized(const Bytes& b) {
  if (b.empty()) return sizedUTF8toISO8859(nullptr, 0);
  const auto block = std::make_unique<unsigned char[]>(b.size());
  std::memcpy(block.get(), b.data(), b.size());
  return sizedUTF8toISO8859(block.get(), static_cast<int32_t>(b.size()));
}

// Decodes from a heap block holding the input and its terminator, nothing more.
Text decodeTerminated(const Bytes& b) {
  const auto block = std::make_unique<char[]>(b.size() + 1);
  if (!b.empty()) std::memcpy(block.get(), b.data(), b.size());
  block[b.size()] = '\0';
  return convertUTF8toISO8859(block.get());
}

// What decoding the encoding of t gives back: t, but a paragraph separator as a line feed.
Text expectedBack(Text t) {
  for (char16_t& c : t) {
    if (c == 0x2029) c = 10;
  }
  return t;
}

TEST(EncodeTest, Bytes) {
  struct Case {
    Text text;
    Bytes bytes;
  };
  const Case cases[] = {
      {u"", {}},
      {u"A\x7F", {0x41, 0x7F}},
      {u"\u0080", {0xC2, 0x80}},
      {u"\u00E9", {0xC3, 0xA9}},
      {u"\u07FF", {0xDF, 0xBF}},
      {u"\u0800", {0xE0, 0xA0, 0x80}},
      {u"\u20AC", {0xE2, 0x82, 0xAC}},
      {u"\uFFFF", {0xEF, 0xBF, 0xBF}},
      // A surrogate pair is one 4-byte sequence.
      {u"\U0001F600", {0xF0, 0x9F, 0x98, 0x80}},
      {u"\U00010000", {0xF0, 0x90, 0x80, 0x80}},
      {u"\U0010FFFF", {0xF4, 0x8F, 0xBF, 0xBF}},
      {u"a\U0001F600b", {0x61, 0xF0, 0x9F, 0x98, 0x80, 0x62}},
      // A surrogate that is not half of a pair in that order encodes by itself.
      {Text{0xD83D}, {0xED, 0xA0, 0xBD}},
      {Text{0xDE00}, {0xED, 0xB8, 0x80}},
      {Text{0xD83D, 0x41}, {0xED, 0xA0, 0xBD, 0x41}},
      {Text{0xDE00, 0xD83D}, {0xED, 0xB8, 0x80, 0xED, 0xA0, 0xBD}},
      {Text{0xD83D, 0xD83D, 0xDE00}, {0xED, 0xA0, 0xBD, 0xF0, 0x9F, 0x98, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.text));
    EXPECT_EQ(hex(encode(c.text)), hex(c.bytes));
  }

  Text ascii;
  for (char16_t c = 0; c < 128; ++c)
    ascii += c;
  EXPECT_EQ(convertISO8859toUTF8(ascii), ascii);
}

TEST(DecodeTest, Bytes) {
  struct Case {
    Bytes bytes;
    Text text;
  };
  const Case cases[] = {
      {{}, u""},
      {{0x41, 0x7F}, u"A\x7F"},
      {{0xC3, 0xA9}, u"\u00E9"},
      {{0xE2, 0x82, 0xAC}, u"\u20AC"},
      {{0xEF, 0xBF, 0xBF}, u"\uFFFF"},
      // A paragraph separator reads as a line feed.
      {{0xE2, 0x80, 0xA9}, u"\n"},
      {{0xF0, 0x9F, 0x98, 0x80}, u"\U0001F600"},
      {{0xF0, 0x9F, 0x98, 0x80, 0x41}, u"\U0001F600A"},
      {{0xF4, 0x8F, 0xBF, 0xBF}, u"\U0010FFFF"},
      // The six-byte form of a pair decodes to the pair; lone surrogates come back.
      {{0xED, 0xA0, 0xBD, 0xED, 0xB8, 0x80}, u"\U0001F600"},
      {{0xED, 0xB8, 0x80}, Text{0xDE00}},
      // Not a 4-byte sequence: the lead and two bytes read as code 0, and reading goes
      // on after them.
      {{0xF5, 0x80, 0x80, 0x41}, Text{0, 0x41}},
      {{0xF8, 0x41, 0x42, 0x43}, Text{0, 0x43}},
      {{0xF0, 0x9F, 0x98, 0x41}, Text{0, 0x41}},
      {{0xF0, 0x8F, 0xBF, 0xBF, 0xBF}, Text{0, 0xFFFF}},  // overlong; BF BF reads as 2 bytes
      {{0xF4, 0x90, 0x80, 0x80, 0x41}, Text{0, 0xEFC1}},  // beyond U+10FFFF
      // No validation: plain arithmetic kept to 16 bits.
      {{0x80, 0x41}, Text{0xEFC1}},
      {{0xC0, 0x80}, Text{0}},
      {{0xE0, 0x41, 0x41}, Text{0xF001}},
      {{0xE0, 0x80, 0x80, 0x41}, Text{0, 0x41}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(hex(decodeSized(c.bytes)), hex(c.text));
    EXPECT_EQ(hex(decodeTerminated(c.bytes)), hex(c.text));
  }
}

TEST(DecodeTest, NulBytes) {
  const Bytes anb{0x41, 0x00, 0x42};
  EXPECT_EQ(decodeSized(anb), u"AB");
  EXPECT_EQ(decodeTerminated(anb), u"A");
  EXPECT_EQ(decodeSized({0x00, 0x00}), u"");
  // Only a NUL lead byte is skipped; as a following byte it takes part in the sum.
  EXPECT_EQ(hex(decodeSized({0xC3, 0x00, 0x41})), hex(Text{0x40, 0x41}));
  EXPECT_EQ(hex(decodeSized({0xE2, 0x00, 0x00, 0x00, 0x41})), hex(Text{0xFF80, 0x41}));
}

TEST(DecodeTest, SizeZeroOrNegativeReadsNothing) {
  EXPECT_EQ(sizedUTF8toISO8859(nullptr, 0), u"");
  EXPECT_EQ(sizedUTF8toISO8859(nullptr, -1), u"");
  EXPECT_EQ(sizedUTF8toISO8859(nullptr, INT32_MIN), u"");
}

TEST(RoundTripTest, EveryBmpCodeUnit) {
  constexpr unsigned kChunk = 4096;
  for (unsigned start = 0; start < 0x10000; start += kChunk) {
    Text t;
    for (unsigned c = start; c < start + kChunk; ++c) {
      if (c != 0) t += static_cast<char16_t>(c);
    }
    SCOPED_TRACE(start);
    const Bytes b = encode(t);
    EXPECT_EQ(decodeSized(b), expectedBack(t));
    EXPECT_EQ(decodeTerminated(b), expectedBack(t));
  }
}

TEST(RoundTripTest, PseudoRandomTexts) {
  std::mt19937 rng(20240611);
  const auto unit = [&rng]() -> char16_t {
    // Weighted so that short texts still mix every encoded length and many surrogates.
    switch (rng() % 5) {
      case 0:
        return static_cast<char16_t>(1 + rng() % 0x7F);
      case 1:
        return static_cast<char16_t>(0x80 + rng() % 0x780);
      case 2:
        return static_cast<char16_t>(0xD800 + rng() % 0x800);
      case 3:
        return rng() % 8 == 0 ? char16_t{0x2029} : static_cast<char16_t>(0x800 + rng() % 0xF800);
      default:
        return static_cast<char16_t>(1 + rng() % 0xFFFF);
    }
  };
  for (int n = 0; n < 2000; ++n) {
    Text t;
    const unsigned len = rng() % 24;
    for (unsigned i = 0; i < len; ++i)
      t += unit();
    SCOPED_TRACE(hex(t));
    const Bytes b = encode(t);
    ASSERT_EQ(decodeSized(b), expectedBack(t));
    ASSERT_EQ(decodeTerminated(b), expectedBack(t));
  }
}

// Encodings cut at every length give back exactly the characters whose bytes are all
// there: a cut-off sequence adds nothing.
TEST(CutInputTest, EncodedTextCutAnywhere) {
  const Text pieces[] = {u"A",         u"\u00E9", u"\u20AC", u"\U0001F600", Text{0xD83D}, u" ",
                         Text{0xDE00}, u"\u07FF", u"\uFFFF", u"\U0010FFFF", u"z"};
  Bytes all;
  std::vector<std::size_t> ends;
  for (const Text& p : pieces) {
    const Bytes b = encode(p);
    all.insert(all.end(), b.begin(), b.end());
    ends.push_back(all.size());
  }
  for (std::size_t cut = 0; cut <= all.size(); ++cut) {
    Text expected;
    for (std::size_t i = 0; i < ends.size() && ends[i] <= cut; ++i)
      expected += pieces[i];
    const Bytes head(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut));
    SCOPED_TRACE(hex(head));
    EXPECT_EQ(hex(decodeSized(head)), hex(expected));
    EXPECT_EQ(hex(decodeTerminated(head)), hex(expected));
  }
}

// Arbitrary bytes, every lead kind among the last bytes: the two decoders agree (there
// is no NUL) and neither reads outside its block.
TEST(CutInputTest, ArbitraryBytesCutAnywhere) {
  const Bytes inputs[] = {
      {0x41, 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80},
      {0xF5, 0x80, 0x80, 0x80, 0xF8, 0xFF, 0xFE},
      {0x80, 0xBF, 0xC0, 0xDF, 0xE0, 0xEF, 0xF0, 0xF4, 0xFF},
      {0xF0, 0x9F, 0x41, 0xF4, 0x90, 0x80, 0xED, 0xA0},
  };
  for (const Bytes& in : inputs) {
    for (std::size_t cut = 0; cut <= in.size(); ++cut) {
      const Bytes head(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(cut));
      SCOPED_TRACE(hex(head));
      EXPECT_EQ(hex(decodeSized(head)), hex(decodeTerminated(head)));
    }
  }
  // The lone lead bytes and short tails.
  const Bytes tails[] = {{0xC3},
                         {0xE2},
                         {0xE2, 0x82},
                         {0xF0},
                         {0xF0, 0x9F},
                         {0xF0, 0x9F, 0x98},
                         {0xF4, 0x8F, 0xBF},
                         {0x41, 0xDF}};
  for (const Bytes& t : tails) {
    SCOPED_TRACE(hex(t));
    const Text expected = t[0] == 0x41 ? u"A" : u"";
    EXPECT_EQ(decodeSized(t), expected);
    EXPECT_EQ(decodeTerminated(t), expected);
  }
}

// The std::string edge: UTF-8 in and out, characters beyond U+FFFF and NUL kept.
TEST(Utf8EdgeTest, StdStringRoundTrip) {
  const std::string utf8("Z\xC3\xBCrich \xF0\x9F\x98\x80\0end", 16);
  const Text text = fromUtf8(utf8);
  EXPECT_EQ(text, Text(u"Z\u00FCrich \U0001F600") + Text(1, u'\0') + u"end");
  EXPECT_EQ(toUtf8(text), utf8);
  Text bytes;  // the same encoding, as text of byte values
  for (unsigned char c : utf8)
    bytes += c;
  EXPECT_EQ(convertISO8859toUTF8(text), bytes);
  EXPECT_EQ(fromUtf8(""), u"");
  EXPECT_EQ(toUtf8(u""), "");
}

// Well-formed UTF-8 is told from the rest (RFC 3629), and where it is not, every byte
// that belongs to no well-formed sequence stays apart as U+DC00 + byte.
TEST(Utf8EdgeTest, InvalidBytesAreKeptApartWhereAnEngineTakesOnlyUtf8) {
  struct Case {
    Bytes bytes;
    bool valid;
    Text kept;
  };
  const std::vector<Case> cases = {
      {{0x41, 0x00, 0x42}, true, Text(u"A") + Text(1, u'\0') + u"B"},
      {{0xC3, 0xBC, 0xE2, 0x82, 0xAC}, true, u"\u00FC\u20AC"},
      {{0xF0, 0x9F, 0x98, 0x80}, true, u"\U0001F600"},
      {{0xE2, 0x80, 0xA9}, true, u"\n"},  // as fromUtf8 reads U+2029
      {{0xFF}, false, u"\xDCFF"},
      {{0xC3, 0x28}, false, u"\xDCC3("},
      {{0x61, 0xC3}, false, u"a\xDCC3"},
      {{0xC0, 0xAF}, false, u"\xDCC0\xDCAF"},                          // overlong
      {{0xED, 0xA0, 0x80}, false, u"\xDCED\xDCA0\xDC80"},              // a surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false, u"\xDCF4\xDC90\xDC80\xDC80"},  // above U+10FFFF
      {{0x80, 0xC3, 0xA9, 0x7A}, false, u"\xDC80\u00E9z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(detail::validUtf8(c.bytes.data(), c.bytes.size()), c.valid);
    Text kept = u"stale";
    detail::decodeUtf8KeepingInvalid(c.bytes.data(), c.bytes.size(), kept);
    EXPECT_EQ(hex(kept), hex(c.kept));
  }
  // Long ASCII runs around the flaw are taken eight at a time.
  Bytes longer(40, 'a');
  EXPECT_TRUE(detail::validUtf8(longer.data(), longer.size()));
  longer[33] = 0xBF;
  EXPECT_FALSE(detail::validUtf8(longer.data(), longer.size()));
}

// ASCII runs are converted many characters at a time; a character that ends a run must be
// handled wherever it falls in such a block, and so must the end of the input.
TEST(RunTest, AsciiRunBrokenAtEveryPosition) {
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      SCOPED_TRACE(::testing::Message() << "length " << length << ", at " << at);
      Text text(length, u'a');
      text[at] = u'\u00e9';
      Bytes bytes(length + 1, 'a');
      bytes[at] = 0xC3;
      bytes[at + 1] = 0xA9;
      Text expectedBytes;
      for (unsigned char b : bytes)
        expectedBytes += b;
      EXPECT_EQ(convertISO8859toUTF8(text), expectedBytes);
      EXPECT_EQ(toUtf8(text), std::string(bytes.begin(), bytes.end()));
      EXPECT_EQ(decodeSized(bytes), text);
      EXPECT_EQ(decodeTerminated(bytes), text);

      // A NUL byte: skipped by the sized decoder, the end for the terminated one.
      Bytes withNul(length, 'a');
      withNul[at] = 0;
      EXPECT_EQ(decodeSized(withNul), Text(length - 1, u'a'));
      EXPECT_EQ(decodeTerminated(withNul), Text(at, u'a'));
    }
  }
}

// Short texts are widened in blocks that overlap: every character must land at its own
// place, whatever the length.
TEST(RunTest, ShortAsciiKeepsEachCharacterInPlace) {
  for (std::size_t length = 1; length <= 40; ++length) {
    SCOPED_TRACE(::testing::Message() << "length " << length);
    Bytes bytes;
    Text text;
    for (std::size_t i = 0; i < length; ++i) {
      bytes.push_back(static_cast<unsigned char>(' ' + i));
      text += static_cast<char16_t>(' ' + i);
    }
    EXPECT_EQ(decodeSized(bytes), text);
    EXPECT_EQ(decodeTerminated(bytes), text);
    EXPECT_EQ(fromUtf8(std::string(bytes.begin(), bytes.end())), text);
  }
}

// The encoder takes an all-ASCII text in blocks, its last units as a block that overlaps
// the one before: every character must land at its own place, and a unit with any bit
// above the seventh, in either byte, must leave the block to the general encoder.
TEST(RunTest, AsciiEncodesEachCharacterInPlace) {
  const struct {
    char16_t unit;
    const char* utf8;
  } lastUnits[] = {{u'\x7f', "\x7f"},
                   {u'\x80', "\xc2\x80"},
                   {u'\u0100', "\xc4\x80"},
                   {u'\u8000', "\xe8\x80\x80"},
                   {u'\uff7f', "\xef\xbd\xbf"}};
  for (std::size_t length = 1; length <= 48; ++length) {
    SCOPED_TRACE(::testing::Message() << "length " << length);
    Text text;
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) {
      text += static_cast<char16_t>(' ' + i);
      bytes += static_cast<char>(' ' + i);
    }
    EXPECT_EQ(toUtf8(text), bytes);
    for (const auto& last : lastUnits) {
      SCOPED_TRACE(::testing::Message() << "last unit " << static_cast<unsigned>(last.unit));
      Text changed = text;
      changed.back() = last.unit;
      EXPECT_EQ(toUtf8(changed), bytes.substr(0, length - 1) + last.utf8);
    }
  }
}

// A value refilled row after row decodes into the text it holds: whatever that text held
// before (the same length or not), every length with every byte ASCII, NUL or the start of
// a two-byte character answers what a fresh decoding answers.
TEST(RunTest, DecodingAgainIntoAHeldTextAnswersAFreshDecoding) {
  for (std::size_t length = 1; length <= 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (unsigned char odd : {static_cast<unsigned char>(0), static_cast<unsigned char>(0xC3)}) {
        SCOPED_TRACE(::testing::Message()
                     << "length " << length << ", byte " << int(odd) << " at " << at);
        Bytes bytes(length, 'a');
        bytes[at] = odd;
        if (odd == 0xC3 && at + 1 < length) bytes[at + 1] = 0xA9;
        Text fresh;
        detail::decodeUtf8(bytes.data(), length, false, fresh);
        for (std::size_t held : {length, length + 1, std::size_t{0}}) {
          Text again(held, u'x');
          detail::decodeUtf8Again(bytes.data(), length, again);
          EXPECT_EQ(again, fresh) << "held " << held;
        }
      }
    }
  }
}

}  // namespace
}  // namespace dbframe
