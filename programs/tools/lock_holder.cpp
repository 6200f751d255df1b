// lock_holder: a second process for showing and testing the exercise programs. It runs SQL
// on a SQLite file inside an exclusive transaction and keeps the file locked a while.
//
//   lock_holder [--when SQL] [--hold MS] FILE [SQL...]
//
// --when SQL  first wait (up to a minute) until SQL returns a row, so that the lock falls
//             in the middle of another process's run. The file is read for this without
//             taking any lock, so the waiting cannot disturb that process.
// --hold MS   keep the exclusive lock MS milliseconds after the SQL has run.
// Rows of the statements are printed to standard output, one line each, columns
// separated by a tab. Exit status 0 on success, 1 on an SQL failure, 2 on bad usage or
// when the awaited row never came.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// A URI that opens path read-only and without any locking ("immutable"), with the
// characters that a URI gives a meaning escaped.
std::string lockFreeUri(const std::string& path) {
  std::string uri = "file:";
  for (char c : path) {
    if (c == '%')
      uri += "%25";
    else if (c == '?')
      uri += "%3f";
    else if (c == '#')
      uri += "%23";
    else
      uri += c;
  }
  return uri + "?immutable=1";
}

// Polls with a fresh connection each time: an immutable connection never looks at the
// file again once it has read it. A read torn by the other process's write only fails
// that one poll.
bool waitFor(const std::string& path, const std::string& sql) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    sqlite3* db = nullptr;
    bool found = false;
    if (sqlite3_open_v2(lockFreeUri(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                        nullptr) == SQLITE_OK) {
      sqlite3_stmt* stmt = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
        found = sqlite3_step(stmt) == SQLITE_ROW;
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    if (found) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int fail(sqlite3* db, const std::string& what) {
  std::fprintf(stderr, "lock_holder: %s: %s\n", what.c_str(), sqlite3_errmsg(db));
  sqlite3_close(db);
  return 1;
}

// Runs every statement in sql, printing the rows it returns.
bool run(sqlite3* db, const std::string& sql) {
  const char* tail = sql.c_str();
  while (*tail != '\0') {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, tail, -1, &stmt, &tail) != SQLITE_OK) return false;
    if (stmt == nullptr) continue;  // only whitespace or a comment was left
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string line;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        if (c > 0) line += '\t';
        const unsigned char* text = sqlite3_column_text(stmt, c);
        if (text != nullptr) line += reinterpret_cast<const char*>(text);
      }
      std::printf("%s\n", line.c_str());
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_DONE) return false;
  }
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: lock_holder [--when SQL] [--hold MS] FILE [SQL...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string when;
  long holdMs = 0;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-' && argv[arg][1] == '-'; ++arg) {
    const std::string option = argv[arg];
    if (option == "--when" && arg + 1 < argc) {
      when = argv[++arg];
    } else if (option == "--hold" && arg + 1 < argc) {
      char* end = nullptr;
      holdMs = std::strtol(argv[++arg], &end, 10);
      if (*end != '\0' || holdMs < 0) return usage();
    } else {
      return usage();
    }
  }
  if (arg >= argc) return usage();
  const std::string path = argv[arg++];

  if (!when.empty() && !waitFor(path, when)) {
    std::fprintf(stderr, "lock_holder: no row from \"%s\" came\n", when.c_str());
    return 2;
  }

  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return fail(db, "open " + path);
  // Unlike the programs, this helper waits its turn for the lock rather than failing.
  sqlite3_busy_timeout(db, 10000);
  if (!run(db, "BEGIN EXCLUSIVE")) return fail(db, "BEGIN EXCLUSIVE");
  for (; arg < argc; ++arg) {
    if (!run(db, argv[arg])) return fail(db, argv[arg]);
  }
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(holdMs));
  if (!run(db, "COMMIT")) return fail(db, "COMMIT");
  return sqlite3_close(db) == SQLITE_OK ? 0 : 1;
}
