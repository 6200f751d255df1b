// The real update_writer and insert_writer run end to end in temporary folders, some next
// to a lock_holder process that locks their file for a few seconds in mid-run.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dbsqlite/dbsqlite.h"
#include "support/temp_dir.h"

namespace dbframe {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using dbframe::testing::narrow;
using dbframe::testing::T;
using dbframe::testing::TempDir;
using Rows = std::vector<std::pair<int64_t, std::string>>;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

// One child process, run in its own working directory with standard output and error
// caught in files.
struct Child {
  std::string label;
  fs::path out, err;
  pid_t pid = -1;
  Clock::time_point started;
  int status = 0;
  double seconds = 0;  // from before the start to after the end, so never less than the run

  bool exitedCleanly() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  std::string stdoutText() const { return readFile(out); }
  std::string stderrText() const { return readFile(err); }
};

class Children {
 public:
  explicit Children(fs::path logs) : logs_(std::move(logs)) {}
  ~Children() {
    // Only reached with children left when the test failed before waiting for them.
    for (const auto& c : children_) {
      if (c->pid > 0) {
        kill(c->pid, SIGKILL);
        waitpid(c->pid, nullptr, 0);
      }
    }
  }

  // Starts program with args in dir; the child's stdout and stderr go to files.
  const Child& start(const std::string& label, const std::string& program,
                     const std::vector<std::string>& args, const fs::path& dir) {
    auto child = std::make_unique<Child>();
    child->label = label;
    child->out = logs_ / (label + ".out");
    child->err = logs_ / (label + ".err");
    std::vector<std::string> argvText{program};
    argvText.insert(argvText.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argvText)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string dirText = dir.string();
    const int outFd = open(child->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int errFd = open(child->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(outFd, 0);
    EXPECT_GE(errFd, 0);
    child->started = Clock::now();
    child->pid = fork();
    if (child->pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (chdir(dirText.c_str()) != 0 || dup2(outFd, 1) < 0 || dup2(errFd, 2) < 0) _exit(126);
      execv(argv[0], argv.data());
      _exit(127);
    }
    EXPECT_GT(child->pid, 0) << label;
    close(outFd);
    close(errFd);
    children_.push_back(std::move(child));
    return *children_.back();
  }

  // Waits for every child, noting when each ended; kills what is still running after a
  // deadline far beyond the programs' 40 seconds.
  void waitAll() {
    const auto deadline = Clock::now() + std::chrono::minutes(3);
    for (;;) {
      bool running = false;
      for (const auto& c : children_) {
        if (c->pid <= 0) continue;
        if (waitpid(c->pid, &c->status, WNOHANG) == c->pid) {
          c->seconds = std::chrono::duration<double>(Clock::now() - c->started).count();
          c->pid = -1;
        } else {
          running = true;
        }
      }
      if (!running) return;
      if (Clock::now() > deadline) {
        ADD_FAILURE() << "children still running after three minutes";
        return;  // the destructor kills them
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

 private:
  fs::path logs_;
  std::vector<std::unique_ptr<Child>> children_;
};

void runSql(const fs::path& file, const std::vector<Text>& statements) {
  const Ref<TDBConnection> db =
      LoadDatabase(u"SQLITE", T(file.string()), u"", 0, u"", u"", u"", u"");
  ASSERT_TRUE(db && db->isOpen() == 1) << file;
  for (const Text& sql : statements) {
    db->executeQuery(sql);
    ASSERT_EQ(db->hasError(), 0) << narrow(sql) << ": " << narrow(db->error()->toString());
  }
  db->close();
}

Rows rowsOf(const fs::path& file) {
  const Ref<TDBConnection> db =
      LoadDatabase(u"SQLITE", T(file.string()), u"", 0, u"", u"", u"", u"");
  Rows rows;
  for (const Ref<TQueryRecord>& row :
       db->executeQuery(u"SELECT id, name FROM tbl ORDER BY id")->rows()) {
    rows.emplace_back(row->getLong(0), narrow(row->getString(1)));
  }
  EXPECT_EQ(db->hasError(), 0) << narrow(db->error()->toString());
  db->close();
  return rows;
}

Rows namesFrom(int64_t firstId) {
  Rows rows;
  for (int i = 1; i <= 20; ++i)
    rows.emplace_back(firstId + i - 1, "Name " + std::to_string(i));
  return rows;
}

void expectCleanExit(const Child& c) {
  EXPECT_TRUE(c.exitedCleanly()) << c.label << " status " << c.status;
  EXPECT_EQ(c.stderrText(), "") << c.label;
}

// Every scenario is started at once and checked once all have ended, so that the whole
// test takes about one 40-second run of the programs.
TEST(ProgramsEndToEnd, AllScenariosSideBySide) {
  const std::vector<Text> tableWithRowOne = {
      u"CREATE TABLE tbl (id integer primary key, name varchar(30))",
      u"INSERT INTO tbl VALUES (1, 'Row 1')"};
  std::vector<Text> firstInsertRun = {
      u"Create TABLE tbl (id integer primary key AUTOINCREMENT, name varchar(30))"};
  for (int i = 1; i <= 20; ++i) {
    firstInsertRun.push_back(T("INSERT INTO tbl values (NULL, 'Name " + std::to_string(i) + "')"));
  }

  TempDir logs, updateNoTable, updateRowOne, updateLocked, updateDirectory, insertFresh,
      insertLocked, insertAgain, insertDirectory;
  ASSERT_NO_FATAL_FAILURE(runSql(updateRowOne.path() / "test2.db", tableWithRowOne));
  ASSERT_NO_FATAL_FAILURE(runSql(updateLocked.path() / "test2.db", tableWithRowOne));
  ASSERT_NO_FATAL_FAILURE(runSql(insertAgain.path() / "test.db", firstInsertRun));
  // A directory where the file should be: SQLite cannot open it.
  fs::create_directory(updateDirectory.path() / "test2.db");
  fs::create_directory(insertDirectory.path() / "test.db");

  // The lock holders wait until the writer has written (update_writer its first pass,
  // insert_writer its third row), then hold the file exclusively for 3 s: longer than one
  // of insert_writer's 2 s retry periods.
  Children children(logs.path());
  const Child& noTable = children.start("update-no-table", UPDATE_WRITER, {}, updateNoTable.path());
  const Child& rowOne = children.start("update-row-one", UPDATE_WRITER, {}, updateRowOne.path());
  const Child& locked = children.start("update-locked", UPDATE_WRITER, {}, updateLocked.path());
  const Child& updateLocker =
      children.start("update-locker", LOCK_HOLDER,
                     {"--when", "SELECT 1 FROM tbl WHERE name = 'Updated name'", "--hold", "3000",
                      "test2.db", "UPDATE tbl SET name = 'Locked' WHERE id = 1"},
                     updateLocked.path());
  const Child& updateDir =
      children.start("update-directory", UPDATE_WRITER, {}, updateDirectory.path());
  const Child& fresh = children.start("insert-fresh", INSERT_WRITER, {}, insertFresh.path());
  const Child& insertLockedRun =
      children.start("insert-locked", INSERT_WRITER, {}, insertLocked.path());
  const Child& insertLocker =
      children.start("insert-locker", LOCK_HOLDER,
                     {"--when", "SELECT 1 FROM tbl WHERE name = 'Name 3'", "--hold", "3000",
                      "test.db", "SELECT count(*) FROM tbl"},
                     insertLocked.path());
  const Child& again = children.start("insert-again", INSERT_WRITER, {}, insertAgain.path());
  const Child& insertDir =
      children.start("insert-directory", INSERT_WRITER, {}, insertDirectory.path());
  children.waitAll();

  {
    SCOPED_TRACE("update_writer without a table: one line per pass");
    expectCleanExit(noTable);
    const std::vector<std::string> lines = linesOf(noTable.stdoutText());
    ASSERT_GE(lines.size(), 2u);
    // Each pass sleeps 20 ms and the loop ends once more than 40000 ms have passed.
    EXPECT_LE(lines.size(), 2001u);
    EXPECT_GE(noTable.seconds, 40.0);
    EXPECT_EQ(lines[0],
              "DebugLog:(3) Error preparing statement : no such table: tbl (1)  : SQL error Or "
              "missing database");
    for (size_t i = 1; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i],
                "DebugLog:(3) Error preparing statement : no such table: tbl : SQL error Or "
                "missing database")
          << "line " << i + 1;
    }
  }
  {
    SCOPED_TRACE("update_writer against row 1: silent");
    expectCleanExit(rowOne);
    EXPECT_EQ(rowOne.stdoutText(), "");
    EXPECT_GE(rowOne.seconds, 40.0);
    EXPECT_EQ(rowsOf(updateRowOne.path() / "test2.db"), (Rows{{1, "Updated name"}}));
  }
  {
    SCOPED_TRACE("update_writer while another process holds the file");
    expectCleanExit(locked);
    expectCleanExit(updateLocker);
    EXPECT_EQ(updateLocker.stdoutText(), "");
    const std::vector<std::string> lines = linesOf(locked.stdoutText());
    EXPECT_GE(lines.size(), 1u);
    for (const std::string& line : lines) {
      ASSERT_EQ(line, "DebugLog:(3) database is locked : ");
    }
    // Logging stops with the lock: the 3 s hold (plus slack for the holder's start and
    // end) spans far fewer 20 ms passes than the ~2000 of the whole run.
    EXPECT_LE(lines.size(), 250u);
    // The holder wrote 'Locked' in its transaction; later passes updated the row again.
    EXPECT_EQ(rowsOf(updateLocked.path() / "test2.db"), (Rows{{1, "Updated name"}}));
  }
  {
    SCOPED_TRACE("a test2.db that cannot be opened");
    expectCleanExit(updateDir);
    EXPECT_EQ(updateDir.stdoutText(), "");
    EXPECT_LT(updateDir.seconds, 20.0) << "it should end at once, not run its loop";
    EXPECT_TRUE(fs::is_empty(updateDirectory.path() / "test2.db"));
  }
  {
    SCOPED_TRACE("insert_writer on a fresh folder");
    expectCleanExit(fresh);
    EXPECT_EQ(fresh.stdoutText(), "");
    EXPECT_EQ(rowsOf(insertFresh.path() / "test.db"), namesFrom(1));
  }
  {
    SCOPED_TRACE("insert_writer while another process holds the file");
    expectCleanExit(insertLockedRun);
    expectCleanExit(insertLocker);
    EXPECT_EQ(insertLockedRun.stdoutText(), "");
    // The lock fell in mid-run; no insert was lost or repeated.
    const std::string countAtLock = insertLocker.stdoutText();
    ASSERT_FALSE(countAtLock.empty());
    EXPECT_GE(std::stoi(countAtLock), 3) << countAtLock;
    EXPECT_LT(std::stoi(countAtLock), 20) << countAtLock;
    EXPECT_EQ(rowsOf(insertLocked.path() / "test.db"), namesFrom(1));
  }
  {
    SCOPED_TRACE("insert_writer run a second time");
    expectCleanExit(again);
    EXPECT_EQ(again.stdoutText(), "");
    Rows expected = namesFrom(1);
    const Rows appended = namesFrom(21);
    expected.insert(expected.end(), appended.begin(), appended.end());
    EXPECT_EQ(rowsOf(insertAgain.path() / "test.db"), expected);
  }
  {
    SCOPED_TRACE("a test.db that cannot be opened");
    expectCleanExit(insertDir);
    EXPECT_EQ(insertDir.stdoutText(), "");
    EXPECT_LT(insertDir.seconds, 20.0) << "it should end at once, not run its loop";
    EXPECT_TRUE(fs::is_empty(insertDirectory.path() / "test.db"));
  }
}

}  // namespace
}  // namespace dbframe
