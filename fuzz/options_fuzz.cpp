// libFuzzer target for the options setting. The input is an options text, read by
// ParseOptions (both forms) and by the SQLite driver's reading of its options:
//  - a parse that answers 1 gives distinct keys, none empty, keys and values trimmed and
//    free of ';' (keys of '=' too), each found by FindOption; writing them back as
//    "key=value;..." parses to the same pairs. One that answers 0 gives a reason and
//    leaves nothing behind;
//  - the same text with the letters of its values changed answers alike, with the same
//    reason and the same keys: no reason can tell a value;
//  - the SQLite driver takes a text only when ParseOptions does and every key is one it
//    knows; it refuses with ParseOptions' own reason where that refuses, and leaves its
//    result untouched when it refuses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/options.h"
#include "database/textconv.h"
#include "dbsqlite/options.h"
#include "fuzz/property_check.h"

using dbframe::TDBOption;

namespace {

constexpr std::string_view kBlank = " \t\r\n";

bool same(const std::vector<TDBOption>& a, const std::vector<TDBOption>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].value != b[i].value) return false;
  }
  return true;
}

bool trimmed(const std::string& s) {
  return s.empty() || (kBlank.find(s.front()) == std::string_view::npos &&
                       kBlank.find(s.back()) == std::string_view::npos);
}

// The text with each letter g..z and G..Z after the first '=' of its piece replaced by
// another of its range: the same pieces, keys and layout, other values.
std::string otherValues(std::string_view text) {
  std::string out(text);
  bool inValue = false;
  for (char& c : out) {
    if (c == ';') {
      inValue = false;
    } else if (c == '=') {
      inValue = true;
    } else if (inValue && c >= 'g' && c <= 'z') {
      c = c == 'z' ? 'g' : static_cast<char>(c + 1);
    } else if (inValue && c >= 'G' && c <= 'Z') {
      c = c == 'Z' ? 'G' : static_cast<char>(c + 1);
    }
  }
  return out;
}

void checkParsed(const std::vector<TDBOption>& pairs) {
  std::string canonical;
  for (const TDBOption& o : pairs) {
    check(!o.key.empty(), "an empty key was taken");
    check(o.key.find_first_of(";=") == std::string::npos, "a key holds ';' or '='");
    check(o.value.find(';') == std::string::npos, "a value holds ';'");
    check(trimmed(o.key) && trimmed(o.value), "a key or value kept its blanks");
    check(dbframe::FindOption(pairs, o.key) == &o, "a key is given twice or not found");
    if (!canonical.empty()) canonical += ';';
    canonical += o.key + '=' + o.value;
  }
  std::vector<TDBOption> again;
  check(dbframe::ParseOptions(std::string_view(canonical), again) == 1,
        "the written-back options were refused");
  check(same(pairs, again), "the written-back options read differently");
}

void checkSqliteReading(const dbframe::Text& text, int32_t parsed, const std::string& why) {
  dbframe::TSQLiteOptions out;
  out.busyTimeout = 12345;
  std::string reason;
  const int32_t ok = dbframe::TSQLiteOptions::Parse(text, out, &reason);
  if (ok == 1) {
    check(parsed == 1, "the SQLite driver took options that ParseOptions refused");
    check(reason.empty(), "the SQLite driver gave a reason with its yes");
    return;
  }
  check(!reason.empty(), "the SQLite driver refused options without a reason");
  check(out.busyTimeout == 12345, "the SQLite driver changed its result on a refusal");
  if (parsed == 0) check(reason == why, "the SQLite driver gave another reason");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  std::vector<TDBOption> pairs{{"left", "over"}};
  std::string why;
  const int32_t parsed = dbframe::ParseOptions(text, pairs, &why);
  if (parsed == 1) {
    check(why.empty(), "a parse that answered 1 gave a reason");
    checkParsed(pairs);
  } else {
    check(parsed == 0, "ParseOptions answered neither 1 nor 0");
    check(pairs.empty(), "a refused parse left pairs behind");
    check(!why.empty(), "a refused parse gave no reason");
  }

  // Only keys decide: the letters of the values change neither the answer nor the reason.
  const std::string other = otherValues(text);
  std::vector<TDBOption> otherPairs;
  std::string otherWhy;
  check(dbframe::ParseOptions(std::string_view(other), otherPairs, &otherWhy) == parsed,
        "a value decided whether options parse");
  check(otherWhy == why, "a reason depends on a value");
  check(otherPairs.size() == pairs.size(), "a value changed the number of options");
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    check(otherPairs[i].key == pairs[i].key, "a value changed a key");
  }

  // The 16-bit form reads the text's UTF-8: for text that survives the round trip, the
  // two forms agree.
  const dbframe::Text wide = dbframe::fromUtf8(text);
  const std::string utf8 = dbframe::toUtf8(wide);
  std::vector<TDBOption> widePairs;
  std::string wideWhy;
  const int32_t wideParsed = dbframe::ParseOptions(wide, widePairs, &wideWhy);
  if (utf8 == text) {
    check(wideParsed == parsed && wideWhy == why && same(widePairs, pairs),
          "the 16-bit form read the options differently");
  }
  checkSqliteReading(wide, wideParsed, wideWhy);
  return 0;
}
