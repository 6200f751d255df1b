// dbframe's benchmark: each workload through dbframe and through the raw SQLite C API in
// the same run, on files under /tmp, with their checksums compared and the time ratio
// printed. --callgrind marks each measured section for valgrind's instruction counts.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "bench/callgrind_marks.h"
#include "bench/workloads.h"
#include "database/textconv.h"

namespace {

using bench::Rows;
using bench::Side;
using Clock = std::chrono::steady_clock;

// Times each workload on the raw SQLite side and on the dbframe sides and prints one line per
// pair. main fills Options and passes it to runWorkloads, which hands each Workload and Side to
// measure; that takes a new file from Scratch, then runs setup, open, run and close in this order
// and times run alone. A checksum that differs from the raw side's makes the exit status 1.
// scanRss and textconv are separate modes that main enters instead, with output of their own.
struct Options {
  int stmtN = 20000;
  int rowsN = 100000;
  int reps = 5;
  bool callgrind = false;
};

// Owns one new directory for the database files of a run; the destructor removes it with
// everything in it.
class Scratch {
 public:
  Scratch() {
    std::string templ = "/tmp/dbframe-bench-XXXXXX";
    // mkdtemp writes the final name over the six X's, so it needs the writable buffer of templ,
    // and dir_ can be set only after it succeeds.
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = templ;
  }
  ~Scratch() { std::filesystem::remove_all(dir_); }
  std::string fresh() {
    // The counter grows before it is used, so the names run bench1.db, bench2.db and so on, and
    // one Scratch gives no name twice.
    const std::string f = dir_ + "/bench" + std::to_string(++count_) + ".db";
    std::filesystem::remove(f);
    return f;
  }

 private:
  std::string dir_;
  int count_ = 0;
};

// setup prepares the file while no side has it open; run returns the checksum. ops only divides
// the measured time, so it has to equal the number of operations that run performs.
struct Workload {
  const char* name;
  int ops;
  std::function<void(const std::string&)> setup;
  std::function<uint64_t(Side&)> run;
};

struct Measured {
  double seconds = 0;
  uint64_t checksum = 0;
};

// Each repetition works on a new file, so no insert meets the rows of an earlier one. The shortest
// time is kept, with the checksum of the last repetition. Under callgrind there is one repetition,
// which gives one dump per workload and side.
Measured measure(const Workload& w, Side& side, Scratch& scratch, const Options& o) {
  Measured best{1e100, 0};
  const int reps = o.callgrind ? 1 : o.reps;
  for (int r = 0; r < reps; ++r) {
    const std::string file = scratch.fresh();
    w.setup(file);
    side.open(file);
#if BENCH_HAVE_CALLGRIND
    // The macro flips the collection state, so valgrind must be started with collection off. This
    // call turns it on once setup and open are done, and the one after run turns it off before the
    // label is built.
    if (o.callgrind) CALLGRIND_TOGGLE_COLLECT;
#endif
    const auto t0 = Clock::now();
    const uint64_t sum = w.run(side);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
#if BENCH_HAVE_CALLGRIND
    if (o.callgrind) {
      CALLGRIND_TOGGLE_COLLECT;
      const std::string label = std::string(w.name) + "/" + side.name();
      CALLGRIND_DUMP_STATS_AT(label.c_str());
    }
#endif
    side.close();
    if (s < best.seconds) best.seconds = s;
    best.checksum = sum;
  }
  return best;
}

int runWorkloads(const Options& o) {
  const Rows rows = bench::makeRows(o.rowsN);
  Scratch scratch;
  // The lambdas hold rows and o by reference; both outlive the array and every measure call below.
  const Workload workloads[] = {
      {"W1 stmt", o.stmtN, [](const std::string& f) { bench::createUpdateTable(f); },
       [&](Side& s) { return s.stmt(o.stmtN); }},
      {"W2 insert", o.rowsN, [](const std::string& f) { bench::createRowTable(f); },
       [&](Side& s) { return s.insert(rows, o.rowsN); }},
      {"W3 scan", o.rowsN,
       [&](const std::string& f) {
         bench::createRowTable(f);
         bench::fillRowTable(f, rows, o.rowsN);
       },
       [&](Side& s) { return s.scan(); }},
      {"W4 lookup", o.rowsN,
       [&](const std::string& f) {
         bench::createRowTable(f);
         bench::fillRowTable(f, rows, o.rowsN);
       },
       [&](Side& s) { return s.lookup(rows, o.rowsN); }},
  };
  auto raw = bench::makeRawSide();
  std::unique_ptr<Side> sides[] = {
      bench::makeDbframeSide(),
      bench::makeNaturalSide("natural", ""),
      bench::makeNaturalSide("natural-nocache", "statement_cache=0"),
      bench::makeTypedSide(),
      bench::makeRawNoMutexSide(),
  };
  int status = 0;
  std::printf("%-10s %-16s %10s %14s %14s %8s  %s\n", "workload", "dbframe side", "ops",
              "dbframe ns/op", "raw ns/op", "ratio", "checksum");
  for (const Workload& w : workloads) {
    // The raw side is measured once per workload, and that one result is the baseline for every
    // dbframe side.
    const Measured r = measure(w, *raw, scratch, o);
    for (const auto& side : sides) {
      const Measured f = measure(w, *side, scratch, o);
      const bool same = f.checksum == r.checksum;
      if (!same) status = 1;
      // Seconds become nanoseconds per operation: 0.05 s for 20000 statements prints as 2500.0. A
      // ratio below 1 means that the dbframe side was faster.
      std::printf("%-10s %-16s %10d %14.1f %14.1f %8.3f  %s\n", w.name, side->name(), w.ops,
                  f.seconds * 1e9 / w.ops, r.seconds * 1e9 / w.ops, f.seconds / r.seconds,
                  same ? "same" : "DIFFERENT");
    }
  }
  // W5: the same rows loaded in bulk, against the raw side's W2 (one prepared INSERT in one
  // transaction, which is how SQLite loads rows fastest).
  const Workload bulk = {"W5 bulk", o.rowsN, [](const std::string& f) { bench::createRowTable(f); },
                         [&](Side& s) { return s.insert(rows, o.rowsN); }};
  const Measured r = measure(bulk, *raw, scratch, o);
  auto typedBulk = bench::makeBulkSide();
  const Measured f = measure(bulk, *typedBulk, scratch, o);
  if (f.checksum != r.checksum) status = 1;
  std::printf("%-10s %-16s %10d %14.1f %14.1f %8.3f  %s\n", bulk.name, typedBulk->name(), bulk.ops,
              f.seconds * 1e9 / bulk.ops, r.seconds * 1e9 / bulk.ops, f.seconds / r.seconds,
              f.checksum == r.checksum ? "same" : "DIFFERENT");
  return status;
}

// ru_maxrss is a high-water mark that does not fall again, in KiB on Linux, which is why scanRss
// reads it before the scan as well as after.
long peakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Scans n rows through dbframe and prints the peak resident set size.
int scanRss(int n) {
  Scratch scratch;
  const std::string file = scratch.fresh();
  // The rows are made and written by a child process, so that this process's peak
  // resident size is the scan's alone.
  const pid_t child = fork();
  if (child == 0) {
    const Rows rows = bench::makeRows(n);
    bench::createRowTable(file);
    bench::fillRowTable(file, rows, n);
    // _exit skips destructors; a normal return would run the child's copy of scratch and delete
    // the directory the parent is about to read.
    _exit(0);
  }
  int status = 0;
  // The wait also ensures that the file is complete before the scan. status is 0 only after a
  // normal exit with code 0, so a child ended by a signal or an exception counts as failed.
  if (child < 0 || waitpid(child, &status, 0) != child || status != 0) {
    std::fprintf(stderr, "could not fill %s\n", file.c_str());
    return 1;
  }
  const long before = peakRssKiB();
  auto side = bench::makeDbframeSide();
  side->open(file);
  const uint64_t sum = side->scan();
  side->close();
  std::printf("scan of %d rows: peak RSS %ld KiB (before the scan %ld KiB), checksum %llu\n", n,
              peakRssKiB(), before, static_cast<unsigned long long>(sum));
  return 0;
}

// Throughput of the three conversion functions on ASCII text, for texts of the sizes that
// cross to SQLite (a few KiB) and for one large text.
int textconv() {
  auto measure = [](std::size_t n, int reps) {
    dbframe::Text text(n, u'a');
    for (std::size_t i = 0; i < n; ++i)
      text[i] = static_cast<char16_t>(u'a' + i % 26);
    const dbframe::Text encoded = dbframe::convertISO8859toUTF8(text);
    const std::string bytes(encoded.begin(), encoded.end());
    auto rate = [&](const char* name, const std::function<std::size_t()>& f) {
      double best = 1e100;
      std::size_t out = 0;
      for (int round = 0; round < 5; ++round) {
        const auto t0 = Clock::now();
        for (int r = 0; r < reps; ++r)
          out += f();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
      }
      // ASCII takes one byte per character, so characters per second are bytes per second: 4096
      // runs of 4096 characters are 16777216 bytes, and a best round of 0.01 s prints about 1678
      // MB/s.
      std::printf("%-22s %8zu characters x %5d: %8.0f MB/s\n", name, n, reps,
                  static_cast<double>(n) * reps / best / 1e6);
      return out;
    };
    rate("convertISO8859toUTF8", [&] { return dbframe::convertISO8859toUTF8(text).size(); });
    rate("convertUTF8toISO8859",
         [&] { return dbframe::convertUTF8toISO8859(bytes.c_str()).size(); });
    rate("sizedUTF8toISO8859", [&] {
      return dbframe::sizedUTF8toISO8859(bytes.data(), static_cast<int32_t>(bytes.size())).size();
    });
  };
  measure(4096, 4096);
  measure(8 << 20, 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> int {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a number\n", a.c_str());
        std::exit(2);
      }
      // Moving i past the number keeps the loop from reading it as an option. atoi gives 0 for
      // text that is not a number.
      return std::atoi(argv[++i]);
    };
    if (a == "--stmt-ops") {
      o.stmtN = next();
    } else if (a == "--rows") {
      o.rowsN = next();
    } else if (a == "--reps") {
      o.reps = next();
    } else if (a == "--callgrind") {
      o.callgrind = true;
    } else if (a == "--scan-rss") {
      // This mode starts at once, so arguments after its number are not read.
      return scanRss(next());
    } else if (a == "--textconv") {
      return textconv();
    } else {
      std::fprintf(stderr,
                   "usage: dbframe_bench [--stmt-ops N] [--rows N] [--reps N] [--callgrind]\n"
                   "       dbframe_bench --scan-rss ROWS | --textconv\n");
      return 2;
    }
  }
  return runWorkloads(o);
}
