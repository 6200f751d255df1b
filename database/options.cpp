// Reading the options setting into key/value pairs.
#include "database/options.h"

#include <cstdint>

#include "database/textconv.h"

namespace dbframe {

namespace {

// Splits the settings text at ';' and each piece at its first '=', trimming around both, into a
// list of owned key/value strings. Any bad piece goes through one failure path that empties the
// list, so a caller never sees half of a setting. Looking up a key and reading a value as a count
// are separate steps for the caller afterwards.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

int32_t fail(std::vector<TDBOption>& out, std::string* why, std::string reason) {
  out.clear();
  if (why != nullptr) *why = std::move(reason);
  return 0;
}

}  // namespace

int32_t ParseOptions(std::string_view options, std::vector<TDBOption>& out, std::string* why) {
  out.clear();
  std::size_t start = 0;
  int place = 0;
  // start may equal the size after a trailing ';', giving one empty piece that is skipped; the
  // last piece sets start past the size and ends the loop.
  while (start <= options.size()) {
    std::size_t end = options.find(';', start);
    if (end == std::string_view::npos) end = options.size();
    const std::string_view piece = trim(options.substr(start, end - start));
    start = end + 1;
    if (piece.empty()) continue;
    ++place;
    const std::size_t eq = piece.find('=');
    // Only keys are named in reasons: a value may be a secret, and a piece without '=' may
    // be the end of one that held a ';', so it is named by its place.
    if (eq == std::string_view::npos) {
      return fail(out, why, "option " + std::to_string(place) + " has no '=' and value");
    }
    const std::string_view key = trim(piece.substr(0, eq));
    if (key.empty()) return fail(out, why, "an option has an empty key");
    if (FindOption(out, key) != nullptr) {
      return fail(out, why, "option " + std::string(key) + " is given twice");
    }
    // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c".
    out.push_back({std::string(key), std::string(trim(piece.substr(eq + 1)))});
  }
  return 1;
}

int32_t ParseOptions(const Text& options, std::vector<TDBOption>& out, std::string* why) {
  return ParseOptions(toUtf8(options), out, why);
}

int32_t ParseOptionCount(std::string_view value, int32_t& out) {
  // Ten digits are enough for 2147483647 and cannot overflow the 64-bit sum; longer text is
  // refused even when it is only leading zeros.
  if (value.empty() || value.size() > 10 ||
      value.find_first_not_of("0123456789") != std::string_view::npos) {
    return 0;
  }
  int64_t n = 0;
  for (const char c : value)
    n = n * 10 + (c - '0');
  if (n > INT32_MAX) return 0;
  out = static_cast<int32_t>(n);
  return 1;
}

// The pointer refers into options and is good only until that vector changes.
const TDBOption* FindOption(const std::vector<TDBOption>& options, std::string_view key) {
  for (const TDBOption& o : options) {
    if (o.key == key) return &o;
  }
  return nullptr;
}

}  // namespace dbframe
