// Not part of the public API: libpq's list of ports, one per host ("5432,5433"), as both
// the URL reader and the PostgreSQL driver's options check it.
#pragma once

#include <cstddef>
#include <string_view>

namespace dbframe::detail {

// How many entries list has, each a port 1 to 65535 in decimal digits or empty (libpq's
// default port); 0 when an entry is neither, or when every entry is empty.
inline std::size_t portListEntries(std::string_view list) {
  std::size_t entries = 0;
  bool some = false;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(start, end - start);
    start = end + 1;
    ++entries;
    if (entry.empty()) continue;
    if (entry.size() > 5 || entry.find_first_not_of("0123456789") != std::string_view::npos) {
      return 0;
    }
    long port = 0;
    for (const char c : entry)
      port = port * 10 + (c - '0');
    if (port < 1 || port > 65535) return 0;
    some = true;
  }
  return some ? entries : 0;
}

}  // namespace dbframe::detail
