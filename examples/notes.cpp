// Example: a notes application in the typed interface, on SQLite, PostgreSQL or MariaDB as
// the URL says (notes 'postgresql://me@localhost/notes'; sqlite:notes.db by default). It makes
// its table, adds, lists and searches notes, marks one done with its follow-up, clears the done.
#include <cstdio>
#include <optional>
#include <string>

#include "database/session.h"
#include "dbsqlite/dbsqlite.h"
#ifdef NOTES_WITH_POSTGRES
#include "dbpostgres/dbpostgres.h"
#endif
#ifdef NOTES_WITH_MARIADB
#include "dbmariadb/dbmariadb.h"
#endif

using namespace dbframe;

namespace {

// A LIKE pattern finding word anywhere, its own % and _ literal ('!' escapes on every engine).
std::string like(std::string_view word) {
  std::string pattern = "%";
  for (char c : word) {
    if (c == '%' || c == '_' || c == '!') pattern += '!';
    pattern += c;
  }
  return pattern + "%";
}

// Adds a note and answers its id; an empty body is empty text, not NULL.
int64_t addNote(Session& s, std::string_view title, std::string_view body, int priority) {
  return s.queryValue<int64_t>(
      "INSERT INTO note (title, body, priority) VALUES (?, ?, ?) RETURNING id", title, body,
      priority);
}

void print(Rows notes) {
  for (const Row& note : notes) {
    const std::string body = note.get<std::string>("body");
    std::printf("  %s #%lld [%d] %s%s%s\n", note.get<bool>("done") ? "x" : " ",
                static_cast<long long>(note.get<int64_t>("id")), note.get<int>("priority"),
                note.get<std::string>("title").c_str(), body.empty() ? "" : ": ", body.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) try {
  Session s = Session::open(argc > 1 ? argv[1] : "sqlite:notes.db?busy_timeout=2000");
  // The first run finds no table: say so in the engine's words, then make it. max() of no
  // rows is NULL: an empty optional, not a priority of 0.
  try {
    Rows summary = s.query("SELECT count(*), max(priority) FROM note");
    for (auto [n, top] : summary.as<long long, std::optional<int>>())
      std::printf(top ? "%lld notes, top priority %d\n" : "no notes\n", n, top.value_or(0));
  } catch (const Error& e) {
    if (e.retryable()) throw;
    std::printf("no notes yet, making the table; the database said: %s\n", e.what());
    // SQLite numbers an INTEGER key itself, the servers a SERIAL; the rest suits every engine.
    s.exec(std::string("CREATE TABLE note (id ") + (s.driver() == "SQLITE" ? "INTEGER" : "SERIAL") +
           " PRIMARY KEY, title TEXT NOT NULL, body TEXT NOT NULL, priority INTEGER NOT NULL,"
           " done INTEGER NOT NULL DEFAULT 0)");
  }

  const int64_t passport = s.transaction([&] {  // the notes go in together or not at all
    const int64_t id = addNote(s, "Renew the passport 🛂", "photo booth", 3);
    addNote(s, "Crème brûlée for Zoë", "eggs, cream, sugar", 2);
    addNote(s, "Book the Tōkyō hotel", "", 2);
    addNote(s, "Water the plants", "", 1);
    return id;
  });
  const char* const byPriority = "SELECT * FROM note ORDER BY priority DESC, id";
  std::printf("by priority:\n");
  print(s.query(byPriority));
  std::printf("titles with \"Zoë\":\n");  // the pattern is bound, never pasted into the SQL
  print(s.query("SELECT * FROM note WHERE title LIKE ? ESCAPE '!' ORDER BY id", like("Zoë")));
  // [snippet:transaction]
  // Marking done and the follow-up belong together; up to three runs wait out a lock.
  const auto markDone = [&] {
    s.exec("UPDATE note SET done = 1 WHERE id = ?", passport);
    addNote(s, "Fetch the passport", "", 3);
  };
  s.transaction(markDone, 3);
  // [end]
  const long long cleared = s.exec("DELETE FROM note WHERE done = 1");
  std::printf("cleared %lld done note(s); left:\n", cleared);
  print(s.query(byPriority));
  return 0;
} catch (const Error& e) {
  std::printf("the notes failed: %s\n", e.what());  // never shows a password
  if (e.retryable()) std::printf("another program holds the database: try again later\n");
  return 1;
}
