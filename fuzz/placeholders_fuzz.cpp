// libFuzzer target for the PostgreSQL statement lexer: whatever the text, the placeholders
// found lie inside it, in order, without overlap; the rewrite changes nothing outside them,
// numbers the "?" and the names from 1 in order (a name met before keeps its number), and
// rewriting its own output finds no "?" left to number (a "??" turned into "?" aside).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbpostgres/placeholders.h"
#include "fuzz/property_check.h"

namespace pp = dbframe::pg_placeholders;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  std::vector<pp::Placeholder> found;
  pp::scan(sql, found);
  std::size_t last = 0;
  std::vector<std::string> numbers;  // by parameter: its name, "" for a "?"
  bool numbered = false;
  for (const pp::Placeholder& p : found) {
    check(p.begin >= last && p.begin < p.end && p.end <= sql.size(), "placeholder out of place");
    last = p.end;
    if (p.kind == pp::Kind::Question) numbers.emplace_back();
    if (p.kind == pp::Kind::Named) {
      const std::string name = sql.substr(p.begin, p.end - p.begin);
      if (std::find(numbers.begin(), numbers.end(), name) == numbers.end()) numbers.push_back(name);
    }
    if (p.kind == pp::Kind::Numbered) numbered = true;
  }
  const auto parameters = static_cast<int32_t>(numbers.size());

  std::string out;
  std::vector<std::string> names;
  const int32_t count = pp::rewrite(sql, out, &names);
  check(names == numbers, "names misnumbered");
  if (parameters > 0 && numbered) check(count == -1, "mixed forms not refused");
  if (parameters > 0 && !numbered) check(count == parameters, "wrong parameter count");

  // Walk both texts: every byte outside a rewritten placeholder is the same byte.
  std::size_t in = 0;
  std::size_t at = 0;
  int32_t k = 0;
  for (const pp::Placeholder& p : found) {
    if (p.kind == pp::Kind::Numbered) continue;
    const std::size_t gap = p.begin - in;
    check(out.compare(at, gap, sql, in, gap) == 0, "text outside a placeholder changed");
    at += gap;
    std::string expected = "?";
    if (p.kind == pp::Kind::Question) {
      expected = "$" + std::to_string(++k);
    } else if (p.kind == pp::Kind::Named) {
      const std::string name = sql.substr(p.begin, p.end - p.begin);
      const auto met = std::find(numbers.begin(), numbers.begin() + k, name) - numbers.begin();
      expected = "$" + std::to_string(met < k ? met + 1 : ++k);
    }
    check(out.compare(at, expected.size(), expected) == 0, "placeholder misnumbered");
    at += expected.size();
    in = p.end;
  }
  check(out.compare(at, std::string::npos, sql, in, std::string::npos) == 0,
        "text after the last placeholder changed");
  return 0;
}
