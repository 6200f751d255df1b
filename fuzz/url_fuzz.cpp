// libFuzzer target for the connection-URL parser. Each input is read twice:
//  - as a URL as it stands: the parse answers 1 with a known type and a port in range,
//    or 0 with a reason and the result left as it was;
//  - as the parts of URLs built from it (FuzzedDataProvider): every part written with
//    percent-escapes reads back exactly, and a NUL or a ';' in the query is refused; the
//    password, written as it came (bad escapes included), reads back as a plain decoder
//    reads it. Two URLs that differ only in their password parse alike: the same answer,
//    the same reason, the same other settings. So no reason can tell the password;
//  - as the query of "sqlite::memory:?...", opened with Connect: refused with the parser's
//    reason when the URL does not parse; otherwise a connection, open exactly when the
//    SQLite driver takes the options and can apply them, and given the driver's reason
//    when it refuses them;
//  - as a URL holding a marked password, "...\x01PASSWORD\x01...", markers left out and
//    the password written into it as it stands (unescaped, so that it may spill into any
//    other part): a refusal's reason holds no 4-character piece of the password.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "database/connect.h"
#include "database/textconv.h"
#include "database/url.h"
#include "dbsqlite/dbsqlite.h"
#include "dbsqlite/options.h"
#include "fuzz/property_check.h"

using dbframe::TDBConnectionUrl;

namespace {

// Percent-escapes every byte that the URL forms give a meaning to, and the controls; the
// rest (UTF-8 bytes too) stays as it is. upper picks the letter case of the hex digits.
std::string escape(std::string_view s, bool upper) {
  static const std::string_view special = "%?#&=/@:;[]+ ";
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || special.find(c) != std::string_view::npos) {
      out += '%';
      out += hex[b >> 4];
      out += hex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// Percent-decodes s the plain way, for comparison: false for a bad escape.
bool decoded(std::string_view s, std::string& out) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    const int hi = digit(s[i + 1]);
    const int lo = digit(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Whether UTF-8 text holds a NUL byte, or a NUL once decoded (a lead byte F8..FF reads
// as one, while a NUL inside a multi-byte sequence is read as part of it).
bool holdsNul(std::string_view utf8) {
  return utf8.find('\0') != std::string_view::npos ||
         dbframe::fromUtf8(utf8).find(u'\0') != dbframe::Text::npos;
}

// A password as a program might write it into a URL by hand: any bytes but those that
// end the user information or the authority.
std::string rawPassword(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '@' && c != '/' && c != '?' && c != '#') out += c;
  }
  return out;
}

// The same password with each letter g..z and G..Z replaced by another of its range.
// Hex digits stay, so every escape decodes to the same byte: which bytes read as a NUL
// depends on them (F8..FF does), and a letter never turns a sequence into one.
std::string otherPassword(std::string s) {
  for (char& c : s) {
    if (c >= 'g' && c <= 'z') c = c == 'z' ? 'g' : static_cast<char>(c + 1);
    if (c >= 'G' && c <= 'Z') c = c == 'Z' ? 'G' : static_cast<char>(c + 1);
  }
  return s;
}

bool same(const TDBConnectionUrl& a, const TDBConnectionUrl& b) {
  return a.type == b.type && a.dbname == b.dbname && a.host == b.host && a.port == b.port &&
         a.user == b.user && a.password == b.password && a.server == b.server &&
         a.options == b.options;
}

// The URL as it stands.
void parseAsGiven(std::string_view url) {
  TDBConnectionUrl out;
  out.server = u"untouched";
  std::string why;
  if (dbframe::ParseConnectionUrl(url, out, &why) == 1) {
    check(out.type == u"SQLITE" || out.type == u"POSTGRESQL" || out.type == u"MARIADB" ||
              out.type == u"MYSQL",
          "a parsed URL has no type");
    check(out.port >= 0 && out.port <= 65535, "a port out of range was taken");
    check(out.type != u"SQLITE" || !out.dbname.empty(), "a sqlite URL without a name");
    check(out.server.empty(), "a parsed URL kept the old settings");
  } else {
    check(!why.empty(), "a refused URL gave no reason");
    check(out.server == u"untouched" && out.type.empty(), "a refused URL changed the result");
  }
}

// A sqlite URL whose name is written with escapes reads back as that name.
void sqliteRoundTrip(FuzzedDataProvider& in) {
  const std::string name = in.ConsumeRandomLengthString(64);
  const bool absolute = in.ConsumeBool();
  const std::string url = (absolute ? "sqlite:///" : "sqlite:") + escape(name, in.ConsumeBool());
  TDBConnectionUrl out;
  std::string why;
  const int32_t ok = dbframe::ParseConnectionUrl(url, out, &why);
  const dbframe::Text expected = dbframe::fromUtf8((absolute ? "/" : "") + name);
  if (expected.empty() || holdsNul(name)) {
    check(ok == 0, "a sqlite name with a NUL, or none, was taken");
    return;
  }
  check(ok == 1, "a sqlite URL with an escaped name was refused");
  check(out.type == u"SQLITE", "a sqlite URL read as another type");
  check(out.dbname == expected, "an escaped sqlite name did not read back");
}

// A postgresql URL with every part escaped but the password, twice.
void postgresRoundTrip(FuzzedDataProvider& in) {
  const bool upper = in.ConsumeBool();
  const std::string user = in.ConsumeRandomLengthString(24);
  const std::string password = rawPassword(in.ConsumeRandomLengthString(24));
  const std::string host = in.ConsumeRandomLengthString(24);
  const int32_t port = in.ConsumeIntegralInRange<int32_t>(0, 65535);
  const std::string dbname = in.ConsumeRandomLengthString(24);
  std::string key = in.ConsumeRandomLengthString(16);
  const std::string value = in.ConsumeRandomLengthString(16);
  // These five keys set a setting, given once already; their refusal is another test's.
  if (key == "host" || key == "port" || key == "user" || key == "password" || key == "dbname") {
    key += '_';
  }

  auto build = [&](const std::string& pw) {
    std::string url = "postgresql://" + escape(user, upper) + ':' + pw + '@' + escape(host, upper);
    if (port != 0) url += ':' + std::to_string(port);
    url += '/' + escape(dbname, upper);
    if (!key.empty()) url += '?' + escape(key, upper) + '=' + escape(value, upper);
    return url;
  };
  TDBConnectionUrl first;
  TDBConnectionUrl second;
  std::string whyFirst;
  std::string whySecond;
  const int32_t ok = dbframe::ParseConnectionUrl(build(password), first, &whyFirst);
  const int32_t okOther =
      dbframe::ParseConnectionUrl(build(otherPassword(password)), second, &whySecond);
  check(ok == okOther, "the password decided whether a URL parses");
  check(whyFirst == whySecond, "a reason depends on the password");
  std::string plainPassword;
  const bool badQuery = !key.empty() && (holdsNul(key) || holdsNul(value) ||
                                         (key + value).find(';') != std::string::npos);
  const bool refused = !decoded(password, plainPassword) || holdsNul(plainPassword) ||
                       holdsNul(user) || holdsNul(host) || holdsNul(dbname) || badQuery;
  check(ok == (refused ? 0 : 1), refused ? "a bad part was taken" : "a good URL was refused");
  if (ok == 0) return;
  second.password = first.password;
  check(same(first, second), "the password changed another setting");
  check(first.type == u"POSTGRESQL", "a postgresql URL read as another type");
  check(first.user == dbframe::fromUtf8(user) && first.host == dbframe::fromUtf8(host) &&
            first.dbname == dbframe::fromUtf8(dbname) && first.port == port,
        "an escaped part did not read back");
  check(first.password == dbframe::fromUtf8(plainPassword), "the password did not read back");
  const dbframe::Text options =
      key.empty() ? dbframe::Text() : dbframe::fromUtf8(key) + u'=' + dbframe::fromUtf8(value);
  check(first.options == options, "an escaped query did not read back");
}

// Connect on an in-memory database, the input as the URL's query: no file is touched.
void connectInMemory(std::string_view query) {
  const std::string url = "sqlite::memory:?" + std::string(query);
  TDBConnectionUrl settings;
  std::string parseWhy;
  const int32_t parsed = dbframe::ParseConnectionUrl(url, settings, &parseWhy);
  std::string why = "untouched";
  dbframe::Ref<dbframe::TDBConnection> db = dbframe::Connect(url, &why);
  if (parsed == 0) {
    check(!db && why == parseWhy, "Connect did not refuse with the parser's reason");
    return;
  }
  check(settings.dbname == u":memory:", "the query changed the database name");
  check(db != nullptr, "Connect answered no connection for a parsed sqlite URL");
  dbframe::TSQLiteOptions options;
  std::string optionsWhy;
  const int32_t taken = dbframe::TSQLiteOptions::Parse(settings.options, options, &optionsWhy);
  if (db->isOpen() == 1) {
    check(taken == 1, "options the driver refuses were opened with");
    check(why == "untouched", "an open connection came with a reason");
  } else {
    check(!why.empty() && why != "untouched", "a connection that did not open gave no reason");
    if (taken == 0) check(why == optionsWhy, "refused options gave another reason");
  }
  db->close();
}

// The marked password's letters are spelled in capitals that the parser's own wording
// never uses (it capitalises only URL, IPv6 and NUL), so that a piece of the password
// holding one of them, or a byte outside printable ASCII, can only come from the URL in a
// reason. Digits and punctuation stay as they are (a port, a '?' or an '@' in the
// password), and a piece made only of those could be the wording's own: not asked about.
char spelled(char c) {
  static const char capitals[] = "ABCDFHJKMVWXYZ";
  constexpr int kCapitals = sizeof capitals - 1;
  if (c >= 'a' && c <= 'z') return capitals[(c - 'a') % kCapitals];
  if (c >= 'A' && c <= 'Z') return capitals[(c - 'A') % kCapitals];
  return c;
}

bool tellsThePassword(std::string_view piece) {
  for (const char c : piece) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || b < 0x20 || b >= 0x7f) return true;
  }
  return false;
}

// The input as a URL with a marked password in it.
void markedPassword(std::string_view input) {
  constexpr char kMark = '\x01';
  const std::size_t open = input.find(kMark);
  if (open == std::string_view::npos) return;
  const std::size_t close = input.find(kMark, open + 1);
  if (close == std::string_view::npos) return;
  std::string password(input.substr(open + 1, close - open - 1));
  for (char& c : password)
    c = spelled(c);
  const std::string url =
      std::string(input.substr(0, open)) + password + std::string(input.substr(close + 1));
  TDBConnectionUrl out;
  std::string why;
  if (dbframe::ParseConnectionUrl(url, out, &why) == 1) return;
  for (std::size_t i = 0; i + 4 <= password.size(); ++i) {
    const std::string_view piece = std::string_view(password).substr(i, 4);
    if (tellsThePassword(piece)) {
      check(why.find(piece) == std::string::npos, "a reason holds a piece of the password");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  parseAsGiven(std::string_view(reinterpret_cast<const char*>(data), size));
  markedPassword(std::string_view(reinterpret_cast<const char*>(data), size));
  connectInMemory(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  sqliteRoundTrip(in);
  postgresRoundTrip(in);
  return 0;
}
