// Example: a small notes application on SQLite, PostgreSQL or MariaDB, whichever the
// connection URL names. It makes its table on the first run, adds notes with UTF-8 titles, lists
// them by priority, searches them, marks one done together with its follow-up, and clears the done.
//   notes                                       (sqlite:notes.db?busy_timeout=2000)
//   notes 'postgresql://me@localhost/notes'
//   notes 'mariadb://me@localhost/notes?socket=/run/mysqld/mysqld.sock'
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "dbsqlite/dbsqlite.h"
#ifdef NOTES_WITH_POSTGRES
#include "dbpostgres/dbpostgres.h"
#endif
#ifdef NOTES_WITH_MARIADB
#include "dbmariadb/dbmariadb.h"
#endif

using namespace dbframe;

namespace {

// Says what went wrong while doing what, and answers the exit status. busy_timeout has a
// statement wait for another program's lock; a lock that outlasts it is retryable.
int failed(const Ref<TDBConnection>& db, const char* what) {
  const Ref<TDatabaseError>& e = db->error();
  std::printf("%s failed: %s\n", what, e->messageUtf8().c_str());
  if (e->retryable() == 1) std::printf("another program holds the database: try again later\n");
  return 1;
}

// A LIKE pattern that finds word anywhere, with its own % and _ taken literally. The escape
// is '!': a backslash inside a string literal means something else to each engine.
std::string containing(std::string_view word) {
  std::string pattern = "%";
  for (char c : word) {
    if (c == '%' || c == '_' || c == '!') pattern += '!';
    pattern += c;
  }
  return pattern + "%";
}

// Adds a note and answers its id, or 0 with the failure recorded on db.
int64_t addNote(const Ref<TDBConnection>& db, std::string_view title, std::string_view body,
                int32_t priority) {
  Ref<TDatabaseQuery> insert = TDatabaseQuery::Create(db);
  insert->prepare("INSERT INTO note (title, body, priority) VALUES (?, ?, ?) RETURNING id");
  insert->setUtf8(0, title);
  insert->setUtf8(1, body);  // exact text: an empty body is empty text, not NULL
  insert->setInt(2, priority);
  if (insert->execute("") == 0 || insert->nextRow() == 0) return 0;
  return insert->rowRecord()->getLong(0);
}

// Prints the notes a query found; answers 0 when the query or its walk failed.
int32_t print(const Ref<TDatabaseQuery>& notes) {
  for (const Ref<TQueryRecord>& row : notes->rows()) {
    const std::string body = row->getUtf8ByName("body");
    std::printf("  %s #%lld [%d] %s%s%s\n", row->getIntByName("done") == 1 ? "x" : " ",
                static_cast<long long>(row->getLongByName("id")), row->getIntByName("priority"),
                row->getUtf8ByName("title").c_str(), body.empty() ? "" : ": ", body.c_str());
  }
  return notes->conn->hasError() == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string url = argc > 1 ? argv[1] : "sqlite:notes.db?busy_timeout=2000";
  std::string why;
  Ref<TDBConnection> db = Connect(url, &why);
  if (!db || db->isOpen() == 0) {
    std::printf("cannot open the notes: %s\n", why.c_str());  // never shows a password
    return 1;
  }

  // The first run finds no table: say so in the engine's own words, then make it. Each
  // engine spells a generated key its own way; every other statement here suits both.
  if (Ref<TDatabaseQuery> summary = db->executeQuery("SELECT count(*), max(priority) FROM note");
      summary->nextRow() == 1) {
    // max() over no rows is NULL, which isNull tells apart from a priority of 0.
    const Ref<TQueryRecord> row = summary->rowRecord();
    if (row->isNull(1) == 1) {
      std::printf("no notes\n");
    } else {
      std::printf("%lld notes, top priority %d\n", static_cast<long long>(row->getLong(0)),
                  row->getInt(1));
    }
  } else if (db->hasError() == 1) {
    if (db->error()->retryable() == 1) return failed(db, "reading the notes");
    std::printf("no notes yet, making the table; the database said: %s\n",
                db->error()->messageUtf8().c_str());
    const bool postgres = url.compare(0, 8, "postgres") == 0;
    const bool mariadb = url.compare(0, 7, "mariadb") == 0 || url.compare(0, 5, "mysql") == 0;
    const std::string key = postgres  ? "id SERIAL PRIMARY KEY"
                            : mariadb ? "id INTEGER PRIMARY KEY AUTO_INCREMENT"
                                      : "id INTEGER PRIMARY KEY";
    db->executeQuery("CREATE TABLE note (" + key +
                     ", title TEXT NOT NULL, body TEXT NOT NULL,"
                     " priority INTEGER NOT NULL, done INTEGER NOT NULL DEFAULT 0)");
    if (db->hasError() == 1) return failed(db, "making the table");
  }

  // The notes go in together or not at all: the guard rolls back unless committed.
  int64_t passport = 0;
  {
    TDBTransaction tx(db);
    if (tx.isActive() == 0 ||
        (passport = addNote(db, "Renew the passport 🛂", "photo booth", 3)) == 0 ||
        addNote(db, "Crème brûlée for Zoë", "eggs, cream, sugar", 2) == 0 ||
        addNote(db, "Book the Tōkyō hotel", "", 2) == 0 ||
        addNote(db, "Water the plants", "", 1) == 0 || tx.commit() == 0) {
      return failed(db, "adding notes");
    }
  }

  const char* const byPriority = "SELECT * FROM note ORDER BY priority DESC, id";
  std::printf("by priority:\n");
  if (print(db->executeQuery(byPriority)) == 0) return failed(db, "listing");

  // The pattern is bound, never pasted into the SQL.
  Ref<TDatabaseQuery> search = TDatabaseQuery::Create(db);
  search->prepare("SELECT * FROM note WHERE title LIKE ? ESCAPE '!' ORDER BY id");
  search->setUtf8(0, containing("Zoë"));
  std::printf("titles with \"Zoë\":\n");
  if (search->execute("") == 0 || print(search) == 0) return failed(db, "searching");

  // Marking a note done and adding its follow-up belong together.
  // [snippet:guard]
  {
    TDBTransaction tx(db);
    Ref<TDatabaseQuery> done = TDatabaseQuery::Create(db);
    done->prepare("UPDATE note SET done = 1 WHERE id = ?");
    done->setLong(0, passport);
    if (tx.isActive() == 0 || done->execute("") == 0 ||
        addNote(db, "Fetch the passport", "", 3) == 0 || tx.commit() == 0) {
      return failed(db, "marking done");
    }
  }
  // [end]

  Ref<TDatabaseQuery> cleared = db->executeQuery("DELETE FROM note WHERE done = 1");
  if (db->hasError() == 1) return failed(db, "clearing");
  std::printf("cleared %d done note(s); left:\n", cleared->rowsAffected());
  return print(db->executeQuery(byPriority)) == 1 ? 0 : failed(db, "listing");
}
