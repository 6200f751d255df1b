// The fault sweep: runs the workload once per injection point, failing SQLite's Nth
// allocation or the Nth file call of one kind, for N = 1, 2, ... until a run in which the
// fault never lands. Each run is a child process of its own; afterwards the file is
// opened without faults and checked. Prints, per mode, the points tried, the failures the
// library recorded and the violations (answers that broke a rule), and exits 1 on any.
//
// The whole sweep (every mode, every point, all three journals), from the source folder:
//   tests/faults/sweep.sh
// or, with a build at hand:
//   fault_sweep [--mode NAME[,NAME...]] [--journal NAME[,NAME...]] [--stride K] [--table]
// where a journal is rollback (deleted at commit), truncate (truncated at commit) or wal.
// --stride K runs every Kth point only (the first always); --table prints the summary as
// a Markdown table. Without --mode, every mode runs. --list names the modes.
// DBFRAME_FAULTS_PLANT=unrecorded or =commit plants a fault in the workload's own view
// (a failure whose record is wiped, a failed commit counted a success): the sweep must
// then report violations.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "faults/malloc_fault.h"
#include "faults/vfs_fault.h"
#include "faults/workload.h"
#include "support/child_process.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DBFRAME_FAULTS_LSAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DBFRAME_FAULTS_LSAN 1
#endif
#ifdef DBFRAME_FAULTS_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace dbframe::faults {
namespace {

namespace fs = std::filesystem;
using dbframe::testing::ChildProcess;
using dbframe::testing::writeAll;

// What fails: SQLite's allocator, or one kind of file call.
struct Mode {
  const char* name;
  bool malloc;
  IoCall call;
  bool persistent;
};

const Mode kModes[] = {
    {"malloc-transient", true, IoCall::Read, false},
    {"malloc-persistent", true, IoCall::Read, true},
    {"io-read", false, IoCall::Read, false},
    {"io-read-persistent", false, IoCall::Read, true},
    {"io-write", false, IoCall::Write, false},
    {"io-write-persistent", false, IoCall::Write, true},
    {"io-sync", false, IoCall::Sync, false},
    {"io-sync-persistent", false, IoCall::Sync, true},
    {"io-truncate", false, IoCall::Truncate, false},
    {"io-truncate-persistent", false, IoCall::Truncate, true},
    {"io-size", false, IoCall::Size, false},
    {"io-size-persistent", false, IoCall::Size, true},
    {"io-lock", false, IoCall::Lock, false},
    {"io-lock-persistent", false, IoCall::Lock, true},
    {"lock-busy", false, IoCall::Busy, false},
    {"lock-busy-persistent", false, IoCall::Busy, true},
    {"disk-full", false, IoCall::DiskFull, false},
    {"disk-full-persistent", false, IoCall::DiskFull, true},
};

// The journals by name; the table names WAL in capitals, as the docs do.
struct JournalName {
  Journal journal;
  const char* name;
  const char* title;
};

const JournalName kJournals[] = {
    {Journal::Rollback, "rollback", "rollback"},
    {Journal::Truncate, "truncate", "truncate"},
    {Journal::Wal, "wal", "WAL"},
};

const JournalName& nameOf(Journal journal) {
  for (const JournalName& j : kJournals) {
    if (j.journal == journal) return j;
  }
  return kJournals[0];
}

// A child must finish its one pass of the workload well within this.
constexpr int kChildTimeoutMs = 60000;
// Past this many points a mode is taken to be looping.
constexpr int64_t kMostPoints = 1000000;

struct Tally {
  int64_t points = 0;
  int64_t failures = 0;
  int64_t violations = 0;
};

Plant plantFromEnvironment() {
  const char* p = std::getenv("DBFRAME_FAULTS_PLANT");
  if (p == nullptr) return Plant::None;
  if (std::strcmp(p, "unrecorded") == 0) return Plant::UnrecordedFailure;
  if (std::strcmp(p, "commit") == 0) return Plant::CommitSucceeded;
  return Plant::None;
}

// The child's report, one item a line: "landed 0|1", "failures N", "answers ...",
// "violation TEXT".
std::string report(const WorkloadOutcome& o, bool landed) {
  std::ostringstream s;
  const Answers& a = o.answers;
  s << "landed " << (landed ? 1 : 0) << "\n"
    << "failures " << o.failures << "\n"
    << "answers " << static_cast<int>(a.created) << ' ' << static_cast<int>(a.batch1) << ' '
    << static_cast<int>(a.update) << ' ' << static_cast<int>(a.batch2) << ' '
    << static_cast<int>(a.index) << ' ' << (a.inDoubt ? 1 : 0) << "\n";
  for (const std::string& v : o.violations)
    s << "violation " << v << "\n";
  return s.str();
}

// One injection point, in the child: the fault armed, the workload run, memory checked.
int runPoint(const Mode& mode, Journal journal, int64_t n, const std::string& path, int out) {
  FaultPlan* plan = nullptr;
  if (mode.malloc) {
    if (!MallocFault::install()) return 90;
    plan = &MallocFault::plan();
  } else {
    if (!VfsFault::install()) return 91;
    VfsFault::target(mode.call);
    plan = &VfsFault::plan();
  }
  plan->arm(n, mode.persistent);
  WorkloadOutcome o = runWorkload(path, journal, plantFromEnvironment());
  plan->disarm();
  const bool landed = plan->failures() > 0;
#ifdef DBFRAME_FAULTS_LSAN
  // The child leaves with _exit, past the leak check that would run at exit.
  if (__lsan_do_recoverable_leak_check() != 0) o.violations.push_back("memory leaked");
#endif
  const std::string text = report(o, landed);
  return writeAll(out, text.data(), text.size()) ? 0 : 92;
}

void removeDatabase(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::error_code ec;
    fs::remove(path + suffix, ec);
  }
}

// Runs point n in a child and checks what it left: false when the fault never landed.
bool sweepPoint(const Mode& mode, Journal journal, int64_t n, const std::string& path, Tally& tally,
                std::vector<std::string>& problems) {
  removeDatabase(path);
  std::string said;
  int code = 0;
  {
    ChildProcess child([&](int out) { return runPoint(mode, journal, n, path, out); });
    said = child.readAll(kChildTimeoutMs);
    child.kill();  // a child still running by now hangs
    code = child.exitCode();
  }
  Answers answers;
  bool landed = false;
  std::vector<std::string> found;
  std::istringstream lines(said);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    if (key == "landed") {
      int v = 0;
      words >> v;
      landed = v == 1;
    } else if (key == "failures") {
      int64_t f = 0;
      words >> f;
      tally.failures += f;
    } else if (key == "answers") {
      int c = 0, b1 = 0, u = 0, b2 = 0, i = 0, d = 0;
      words >> c >> b1 >> u >> b2 >> i >> d;
      answers.created = static_cast<Answer>(c);
      answers.batch1 = static_cast<Answer>(b1);
      answers.update = static_cast<Answer>(u);
      answers.batch2 = static_cast<Answer>(b2);
      answers.index = static_cast<Answer>(i);
      answers.inDoubt = d == 1;
    } else if (key == "violation") {
      found.push_back(line.substr(10));
    }
  }
  if (code != 0) {
    found.push_back(code < 0 ? "the child was killed by a signal or hung"
                             : "the child exited with " + std::to_string(code));
    landed = true;  // a crashed child tells nothing: go on to the next point
  } else {
    for (std::string& p : checkFile(path, answers))
      found.push_back("after reopening: " + p);
  }
  if (landed) ++tally.points;
  tally.violations += static_cast<int64_t>(found.size());
  for (std::string& f : found) {
    problems.push_back(std::string(mode.name) + "/" + nameOf(journal).name +
                       " N=" + std::to_string(n) + ": " + f);
  }
  return landed;
}

struct Options {
  std::vector<const Mode*> modes;
  std::vector<Journal> journals{Journal::Rollback, Journal::Truncate, Journal::Wal};
  int64_t stride = 1;
  bool table = false;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--mode" && hasValue) {
      std::stringstream names(argv[++i]);
      std::string name;
      while (std::getline(names, name, ',')) {
        const Mode* found = nullptr;
        for (const Mode& m : kModes) {
          if (name == m.name) found = &m;
        }
        if (found == nullptr) {
          std::fprintf(stderr, "unknown mode %s (--list names them)\n", name.c_str());
          return false;
        }
        o.modes.push_back(found);
      }
    } else if (arg == "--journal" && hasValue) {
      std::stringstream names(argv[++i]);
      std::string name;
      o.journals.clear();
      while (std::getline(names, name, ',')) {
        const JournalName* found = nullptr;
        for (const JournalName& j : kJournals) {
          if (name == j.name) found = &j;
        }
        if (found == nullptr) {
          std::fprintf(stderr, "unknown journal %s (rollback, truncate or wal)\n", name.c_str());
          return false;
        }
        o.journals.push_back(found->journal);
      }
      if (o.journals.empty()) {
        std::fprintf(stderr, "--journal names at least one journal\n");
        return false;
      }
    } else if (arg == "--stride" && hasValue) {
      o.stride = std::strtoll(argv[++i], nullptr, 10);
      if (o.stride < 1) {
        std::fprintf(stderr, "--stride takes a number from 1\n");
        return false;
      }
    } else if (arg == "--table") {
      o.table = true;
    } else if (arg == "--list") {
      for (const Mode& m : kModes)
        std::printf("%s\n", m.name);
      std::exit(0);
    } else {
      std::fprintf(stderr,
                   "usage: fault_sweep [--mode NAME[,NAME...]] [--journal NAME[,NAME...]] "
                   "[--stride K] [--table] [--list]\n");
      return false;
    }
  }
  if (o.modes.empty()) {
    for (const Mode& m : kModes)
      o.modes.push_back(&m);
  }
  return true;
}

// Where the sweep's files go: $TMPDIR when set, else memory-backed /dev/shm where there is
// one. Every sync then costs nothing, and the faults come from the shim, not the disk.
fs::path scratchFolder() {
  std::error_code ec;
  if (std::getenv("TMPDIR") == nullptr && fs::is_directory("/dev/shm", ec) &&
      access("/dev/shm", W_OK) == 0) {
    return "/dev/shm";
  }
  return fs::temp_directory_path();
}

int sweep(const Options& o) {
  std::string folder = (scratchFolder() / "dbframe-faults-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const std::string path = folder + "/sweep.db";
  std::vector<std::string> problems;
  Tally total;
  std::ostringstream table;
  table << "| Mode | Journal | Points | Failures recorded | Violations |\n"
        << "|---|---|---:|---:|---:|\n";
  for (const Mode* mode : o.modes) {
    for (const Journal journal : o.journals) {
      Tally tally;
      int64_t n = 1;
      while (n < kMostPoints && sweepPoint(*mode, journal, n, path, tally, problems))
        n += o.stride;
      std::printf("%-24s %-8s points %6lld  failures recorded %7lld  violations %lld\n", mode->name,
                  nameOf(journal).name, static_cast<long long>(tally.points),
                  static_cast<long long>(tally.failures), static_cast<long long>(tally.violations));
      std::fflush(stdout);
      table << "| " << mode->name << " | " << nameOf(journal).title << " | " << tally.points
            << " | " << tally.failures << " | " << tally.violations << " |\n";
      total.points += tally.points;
      total.failures += tally.failures;
      total.violations += tally.violations;
    }
  }
  removeDatabase(path);
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (o.table) std::printf("\n%s", table.str().c_str());
  constexpr std::size_t kShown = 40;
  for (std::size_t i = 0; i < problems.size() && i < kShown; ++i)
    std::printf("VIOLATION %s\n", problems[i].c_str());
  if (problems.size() > kShown) std::printf("... and %zu more\n", problems.size() - kShown);
  std::printf("points %lld, failures recorded %lld, violations %lld\n",
              static_cast<long long>(total.points), static_cast<long long>(total.failures),
              static_cast<long long>(total.violations));
  return total.violations == 0 ? 0 : 1;
}

}  // namespace
}  // namespace dbframe::faults

int main(int argc, char** argv) {
  dbframe::faults::Options options;
  if (!dbframe::faults::parse(argc, argv, options)) return 2;
  return dbframe::faults::sweep(options);
}
