// Reading a connection URL into a loader type and its settings.
#include "database/url.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "database/detail/ports.h"
#include "database/textconv.h"

namespace dbframe {

namespace {

struct Reader {
  std::string* why;

  int32_t fail(std::string reason) const {
    if (why != nullptr) *why = std::move(reason);
    return 0;
  }

  // Percent-decodes s into out; what names the part for the reason (never its text,
  // which may be a password).
  bool decode(std::string_view s, const char* what, std::string& out) const {
    out.clear();
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') {
        out += s[i];
        continue;
      }
      const int hi = i + 1 < s.size() ? hexDigit(s[i + 1]) : -1;
      const int lo = i + 2 < s.size() ? hexDigit(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        fail(std::string("bad percent escape in the ") + what + " (write %25 for '%')");
        return false;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // The decoder reads a lead byte F8..FF as the character 0, so bytes without a NUL
    // can still become one; a NUL would cut the name short wherever it is passed on.
    if (out.find('\0') != std::string::npos || fromUtf8(out).find(u'\0') != Text::npos) {
      fail(std::string("the ") + what + " holds a NUL character (%00)");
      return false;
    }
    return true;
  }

  static int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // A port number 1..65535, digits only.
  bool port(std::string_view s, int32_t& out) const {
    int32_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9' || n > 65535) break;
      n = n * 10 + (c - '0');
    }
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string_view::npos ||
        n < 1 || n > 65535) {
      fail("the port is not a number from 1 to 65535");
      return false;
    }
    out = n;
    return true;
  }

  // The query's "key=value" pairs, decoded, in order. A reason names a pair by its place
  // (the first is 1), never by its text: a password written without escapes spills into
  // the query.
  bool query(std::string_view q, std::vector<std::pair<std::string, std::string>>& out) const {
    std::size_t start = 0;
    std::size_t place = 0;
    while (start <= q.size()) {
      std::size_t end = q.find('&', start);
      if (end == std::string_view::npos) end = q.size();
      const std::string_view piece = q.substr(start, end - start);
      start = end + 1;
      if (piece.empty()) continue;
      ++place;
      const std::size_t eq = piece.find('=');
      std::string key;
      std::string value;
      if (!decode(piece.substr(0, eq), "query", key)) return false;
      if (eq == std::string_view::npos) {
        return fail("query parameter " + std::to_string(place) + " has no '='");
      }
      if (key.empty()) return fail("a query parameter has an empty name");
      if (!decode(piece.substr(eq + 1), "query", value)) return false;
      // The options setting separates its pairs with ';', so one cannot be carried.
      if (key.find(';') != std::string::npos || value.find(';') != std::string::npos) {
        return fail("query parameter " + std::to_string(place) +
                    " holds a ';', which options cannot carry");
      }
      out.emplace_back(std::move(key), std::move(value));
    }
    return true;
  }
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isScheme(std::string_view s) {
  if (s.empty() || std::isalpha(static_cast<unsigned char>(s[0])) == 0) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '+' && c != '-' && c != '.') {
      return false;
    }
  }
  return true;
}

void addOption(Text& options, const std::string& key, const std::string& value) {
  if (!options.empty()) options += u';';
  options += fromUtf8(key);
  options += u'=';
  options += fromUtf8(value);
}

int32_t readSqlite(const Reader& r, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& params,
                   TDBConnectionUrl& out) {
  std::string_view path = body;
  if (path.substr(0, 2) == "//") {
    path.remove_prefix(2);
    // Only the empty authority of sqlite:///abs/path.db: a file has no host.
    if (path.empty() || path[0] != '/') {
      return r.fail(
          "a sqlite URL names no host: write sqlite:///abs/path.db or sqlite:relative.db");
    }
  }
  std::string name;
  if (!r.decode(path, "database name", name)) return 0;
  // Bytes that decode to nothing (a cut-off sequence) name no file either, and SQLite
  // takes an empty name for a private temporary database.
  out.dbname = fromUtf8(name);
  if (out.dbname.empty()) return r.fail("the URL names no database");
  out.type = u"SQLITE";
  for (const auto& [key, value] : params)
    addOption(out.options, key, value);
  return 1;
}

// The URL of a server: "//user:password@host:port/dbname" and the query. scheme names the
// URL's form in reasons, type the loader it opens through.
int32_t readServer(const Reader& r, std::string_view body,
                   const std::vector<std::pair<std::string, std::string>>& params,
                   const std::string& scheme, const char16_t* type, TDBConnectionUrl& out) {
  if (body.substr(0, 2) != "//") {
    return r.fail("a " + scheme + " URL begins with " + scheme + "://");
  }
  body.remove_prefix(2);
  const std::size_t slash = body.find('/');
  std::string_view authority = body.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? "" : body.substr(slash + 1);

  bool haveUser = false, havePassword = false, haveHost = false, havePort = false;
  std::string s;
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const std::size_t colon = userinfo.find(':');
    if (!r.decode(userinfo.substr(0, colon), "user name", s)) return 0;
    out.user = fromUtf8(s);
    haveUser = !s.empty();
    if (colon != std::string_view::npos) {
      if (!r.decode(userinfo.substr(colon + 1), "password", s)) return 0;
      out.password = fromUtf8(s);
      havePassword = true;
    }
  }
  std::string_view host = authority;
  std::string_view portText;
  bool portGiven = false;
  if (!authority.empty() && authority[0] == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return r.fail("an IPv6 host lacks its closing ']'");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return r.fail("text follows the IPv6 host");
    portGiven = !after.empty();
    if (portGiven) portText = after.substr(1);
  } else {
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      portText = authority.substr(colon + 1);
      portGiven = true;
    }
  }
  if (!r.decode(host, "host", s)) return 0;
  out.host = fromUtf8(s);
  haveHost = !s.empty();
  if (portGiven) {
    if (!r.port(portText, out.port)) return 0;
    havePort = true;
  }
  if (!r.decode(path, "database name", s)) return 0;
  out.dbname = fromUtf8(s);
  bool haveName = !s.empty();
  std::size_t ports = 0;  // entries of a port list, when the port is given as one

  for (const auto& [key, value] : params) {
    bool* given = key == "host"       ? &haveHost
                  : key == "port"     ? &havePort
                  : key == "user"     ? &haveUser
                  : key == "password" ? &havePassword
                  : key == "dbname"   ? &haveName
                                      : nullptr;
    if (given == nullptr) {
      addOption(out.options, key, value);
      continue;
    }
    if (*given) return r.fail("the " + key + " is given twice");
    *given = true;
    if (key == "port" && value.find(',') != std::string::npos) {
      // A list travels whole as an option: the port setting holds one number.
      ports = detail::portListEntries(value);
      if (ports == 0) return r.fail("the port is not a number from 1 to 65535");
      addOption(out.options, key, value);
    } else if (key == "port") {
      if (!r.port(value, out.port)) return 0;
    } else {
      Text& setting = key == "host"     ? out.host
                      : key == "user"   ? out.user
                      : key == "dbname" ? out.dbname
                                        : out.password;
      setting = fromUtf8(value);
    }
  }
  // libpq takes one port for every host, or one per host.
  const std::size_t hosts =
      1 + static_cast<std::size_t>(std::count(out.host.begin(), out.host.end(), u','));
  if (ports > 1 && ports != hosts) {
    return r.fail("the URL gives " + std::to_string(ports) + " ports for " + std::to_string(hosts) +
                  (hosts == 1 ? " host" : " hosts"));
  }
  out.type = type;
  return 1;
}

}  // namespace

int32_t ParseConnectionUrl(std::string_view url, TDBConnectionUrl& out, std::string* why) {
  const Reader r{why};
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !isScheme(url.substr(0, colon))) {
    return r.fail("not a connection URL: it must begin with sqlite:, postgresql: or mariadb:");
  }
  const std::string scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (rest.find('#') != std::string_view::npos) {
    return r.fail("a connection URL has no fragment: write '#' as %23");
  }
  const std::size_t mark = rest.find('?');
  std::vector<std::pair<std::string, std::string>> params;
  if (mark != std::string_view::npos) {
    if (!r.query(rest.substr(mark + 1), params)) return 0;
    rest = rest.substr(0, mark);
  }
  TDBConnectionUrl parsed;
  int32_t ok = 0;
  if (scheme == "sqlite") {
    ok = readSqlite(r, rest, params, parsed);
  } else if (scheme == "postgresql" || scheme == "postgres") {
    ok = readServer(r, rest, params, "postgresql", u"POSTGRESQL", parsed);
  } else if (scheme == "mariadb") {
    ok = readServer(r, rest, params, scheme, u"MARIADB", parsed);
  } else if (scheme == "mysql") {
    ok = readServer(r, rest, params, scheme, u"MYSQL", parsed);
  } else {
    return r.fail("unknown scheme: use sqlite:, postgresql: or mariadb:");
  }
  if (ok == 1) out = std::move(parsed);
  return ok;
}

}  // namespace dbframe
