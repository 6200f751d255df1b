// libFuzzer target for binding by parameter name through the SQLite driver. From the
// input (FuzzedDataProvider) it writes "SELECT t1, t2, ..." with up to eight parameter
// tokens (:name, @name, $name or ?N), prepares it on a new in-memory database, and asks
// for up to eight names: tokens as written, tokens without their prefix, or any bytes.
//  - parameterIndex answers the position SQLite gives the name (the first of :, @, $ put
//    before a name written without one), or -1; never a position the statement lacks;
//  - a by-name setter binds there and answers 1, or answers 0 and records "Unknown
//    parameter name : <name>" ("Unknown parameter name" for an empty one);
//  - with names of letters, digits and '_' only, the statement runs, and each column
//    reads back the value last bound to its parameter (NULL when none was).
#include <fuzzer/FuzzedDataProvider.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "dbsqlite/dbsqlite.h"
#include "fuzz/property_check.h"

using namespace dbframe;

namespace {

constexpr int kMaxTokens = 8;
constexpr int kMaxLookups = 8;
constexpr int kProgressStride = 1000;
constexpr int kProgressCalls = 50;

int stopRunaway(void* calls) {
  return ++*static_cast<int*>(calls) > kProgressCalls ? 1 : 0;
}

std::string wordBytes(const std::string& s) {
  std::string out;
  for (const char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out += c;
    }
  }
  return out.empty() ? std::string("p") : out;
}

// The position whose name SQLite reports as exactly name, or -1.
int32_t namedPosition(sqlite3_stmt* s, const std::string& name) {
  const int n = s != nullptr ? sqlite3_bind_parameter_count(s) : 0;
  for (int i = 1; i <= n; ++i) {
    const char* written = sqlite3_bind_parameter_name(s, i);
    if (written != nullptr && name == written) return i - 1;
  }
  return -1;
}

// Where a name should bind: as written, or with a prefix put before a bare name.
int32_t expectedPosition(sqlite3_stmt* s, const std::string& name) {
  if (name.empty()) return -1;
  const int32_t p = namedPosition(s, name);
  if (p >= 0 || name[0] == ':' || name[0] == '@' || name[0] == '$') return p;
  for (const char prefix : {':', '@', '$'}) {
    const int32_t q = namedPosition(s, prefix + name);
    if (q >= 0) return q;
  }
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 2048) return 0;
  FuzzedDataProvider in(data, size);
  const bool plainNames = in.ConsumeBool();
  const int tokenCount = in.ConsumeIntegralInRange<int>(1, kMaxTokens);
  std::vector<std::string> tokens;
  std::string sql = "SELECT ";
  for (int i = 0; i < tokenCount; ++i) {
    const int kind = in.ConsumeIntegralInRange<int>(0, 3);
    std::string token;
    if (kind == 3) {
      token = "?" + std::to_string(in.ConsumeIntegralInRange<int>(1, 9));
    } else {
      const std::string name = in.ConsumeRandomLengthString(12);
      token = std::string(1, ":@$"[kind]) + (plainNames ? wordBytes(name) : name);
    }
    if (i > 0) sql += ", ";
    sql += token;
    tokens.push_back(std::move(token));
  }

  Ref<TDBConnection> db = LoadDatabase(u"SQLITE", u":memory:", u"", 0, u"", u"", u"", u"");
  check(db && db->isOpen() == 1, "the in-memory database did not open");
  auto* handle = static_cast<sqlite3*>(db->databaseHandle());
  int progressCalls = 0;
  sqlite3_progress_handler(handle, kProgressStride, stopRunaway, &progressCalls);

  Ref<TDatabaseQuery> q = TDatabaseQuery::Create(db);
  const int32_t prepared = q->prepare(std::string_view(sql));
  check(prepared == (db->hasError() == 1 ? 0 : 1), "prepare's answer and the error disagree");
  check(!plainNames || prepared == 1, "a statement of plain parameters did not prepare");
  auto* s = static_cast<sqlite3_stmt*>(q->resultSet ? q->resultSet->stmtHandle : nullptr);
  const int32_t count = s != nullptr ? sqlite3_bind_parameter_count(s) : 0;

  // Every position starts NULL, so that the statement always has all its parameters.
  for (int32_t p = 0; p < count; ++p)
    q->setNull(p);
  std::vector<std::optional<int64_t>> bound(static_cast<std::size_t>(count));

  const int lookups = in.ConsumeIntegralInRange<int>(0, kMaxLookups);
  for (int i = 0; i < lookups; ++i) {
    const int how = in.ConsumeIntegralInRange<int>(0, 2);
    const bool wide = in.ConsumeBool();
    std::string name;
    if (how == 2) {
      name = in.ConsumeRandomLengthString(16);
    } else {
      name = tokens[in.ConsumeIntegralInRange<std::size_t>(0, tokens.size() - 1)];
      if (how == 1) name.erase(0, 1);
    }
    // SQLite holds the statement's text as the driver encoded it; a name is looked up
    // after the same round trip.
    const Text text = fromUtf8(name);
    const std::string asSqliteSees = toUtf8(text);
    const int32_t expected = expectedPosition(s, asSqliteSees);
    const int32_t found =
        wide ? q->parameterIndex(text) : q->parameterIndex(std::string_view(name));
    check(found == expected, "a name resolved to another position than SQLite gives it");
    check(found >= -1 && found < count, "a name resolved outside the statement");

    const int64_t value = 1000 + i;
    db->resetError();
    const int32_t set =
        wide ? q->setLongByName(text, value) : q->setLongByName(std::string_view(name), value);
    if (found >= 0) {
      check(set == 1 && db->hasError() == 0, "a known name was not bound");
      bound[static_cast<std::size_t>(found)] = value;
    } else {
      check(set == 0, "an unknown name answered 1");
      // An empty name has nothing to show after the message.
      const Text recorded =
          text.empty() ? Text(u"Unknown parameter name") : u"Unknown parameter name : " + text;
      check(db->hasError() == 1 && db->error()->error == recorded,
            "an unknown name was not recorded by name");
    }
  }

  if (prepared == 1) {
    db->resetError();
    const int32_t ran = q->execute(u"");
    check(ran == (db->hasError() == 1 ? 0 : 1), "execute's answer and the error disagree");
    if (plainNames) {
      check(ran == 1, "a statement of plain parameters did not run");
      check(q->nextRow() == 1, "a SELECT of parameters gave no row");
      for (int j = 0; j < tokenCount; ++j) {
        // "?N" is position N by definition; SQLite names it so only when no name came
        // to that position first ("$a, ?1" are one parameter, named "$a").
        const std::string& token = tokens[static_cast<std::size_t>(j)];
        const int32_t p =
            token[0] == '?' ? std::stoi(token.substr(1)) - 1 : namedPosition(s, token);
        check(p >= 0, "a written token has no position");
        const std::optional<int64_t>& v = bound[static_cast<std::size_t>(p)];
        if (v) {
          check(q->isNull(j) == 0 && q->value(j) && q->value(j)->getLong() == *v,
                "a column did not read back the value bound to its name");
        } else {
          check(q->isNull(j) == 1, "a column never bound is not NULL");
        }
      }
    }
  }
  q->free();
  db->close();
  return 0;
}
