// libFuzzer target for the MariaDB statement lexer, in both backslash modes: whatever the
// text, the placeholders found lie inside it, in order, without overlap; the rewrite changes
// nothing outside them, writes one "?" per placeholder, and maps each to the parameter of
// its name (a name met before keeps its parameter, each "?" gets one of its own); a
// script's pieces lie inside the text, in order.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dbmariadb/placeholders.h"
#include "fuzz/property_check.h"

namespace mp = dbframe::my_placeholders;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string sql(reinterpret_cast<const char*>(data), size);
  for (const bool escapes : {true, false}) {
    mp::Dialect dialect;
    dialect.backslashEscapes = escapes;
    std::vector<mp::Placeholder> found;
    mp::scan(sql, dialect, found);
    std::size_t last = 0;
    std::vector<std::string> parameters;  // by parameter: its name, "" for a "?"
    std::vector<int32_t> expected;        // by placeholder: its parameter
    for (const mp::Placeholder& p : found) {
      check(p.begin >= last && p.begin < p.end && p.end <= sql.size(), "placeholder out of place");
      last = p.end;
      const std::string name = p.named ? sql.substr(p.begin, p.end - p.begin) : std::string();
      const auto met = std::find(parameters.begin(), parameters.end(), name);
      if (p.named && met != parameters.end()) {
        expected.push_back(static_cast<int32_t>(met - parameters.begin()));
      } else {
        expected.push_back(static_cast<int32_t>(parameters.size()));
        parameters.push_back(name);
      }
    }

    std::string out;
    std::vector<std::string> names;
    std::vector<int32_t> markers;
    const int32_t count = mp::rewrite(sql, dialect, out, names, markers);
    check(count == static_cast<int32_t>(parameters.size()), "wrong parameter count");
    check(names == parameters, "names misnumbered");
    check(markers == expected, "markers mapped to the wrong parameters");

    // Walk both texts: every byte outside a placeholder is the same byte.
    std::size_t in = 0;
    std::size_t at = 0;
    for (const mp::Placeholder& p : found) {
      const std::size_t gap = p.begin - in;
      check(out.compare(at, gap, sql, in, gap) == 0, "text outside a placeholder changed");
      at += gap;
      check(at < out.size() && out[at] == '?', "placeholder not written as ?");
      ++at;
      in = p.end;
    }
    check(out.compare(at, std::string::npos, sql, in, std::string::npos) == 0,
          "text after the last placeholder changed");

    std::vector<std::string_view> pieces;
    mp::splitStatements(sql, dialect, pieces);
    const char* previous = sql.data();
    for (const std::string_view piece : pieces) {
      check(piece.data() >= previous && piece.data() + piece.size() <= sql.data() + sql.size(),
            "script piece out of place");
      previous = piece.data() + piece.size();
      mp::commitsImplicitly(piece);
    }
  }
  return 0;
}
