// The options setting split into its pairs.
#include "dbpostgres/options.h"

namespace dbframe::pg_options {
namespace {

std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && blank(s.back()))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::string parse(std::string_view text, std::vector<Option>& out) {
  // After a refusal, out still holds the pairs accepted before the bad piece.
  out.clear();
  while (!text.empty()) {
    const std::size_t end = text.find(';');
    const std::string_view piece = trimmed(text.substr(0, end));
    // With no ";" left, end is npos and end + 1 would wrap to 0, reading the same text for ever;
    // the empty view ends the loop instead.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string key(trimmed(piece.substr(0, eq)));
    if (eq == std::string_view::npos) return "option \"" + key + "\" has no \"=value\"";
    if (key.empty()) return "an option has no name before \"=\"";
    for (const Option& o : out) {
      if (o.first == key) return "option \"" + key + "\" is given twice";
    }
    // "a=b=c" gives key "a" and value "b=c"; "a=" is kept with an empty value. The copies let out
    // outlive text.
    out.emplace_back(key, std::string(trimmed(piece.substr(eq + 1))));
  }
  return std::string();
}

}  // namespace dbframe::pg_options
