// The measuring loop of the server benchmarks: every workload run on every side round
// after round, the wall time and the client's CPU time taken per operation, the checksums
// compared, and the medians printed as two tables. Under bench/*_callgrind.sh each measured
// section is also marked for callgrind.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_HAVE_CALLGRIND 1
#else
#define BENCH_HAVE_CALLGRIND 0
#endif

namespace bench {

// User + system CPU time this process has used, in seconds.
inline double cpuSeconds() {
  struct rusage u {};
  getrusage(RUSAGE_SELF, &u);
  const auto secs = [](const timeval& t) { return t.tv_sec + t.tv_usec * 1e-6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class Server, class Side>
struct ServerWorkload {
  const char* name;
  int ops;
  std::function<void(const Server&)> setup;  // before each run, outside the measurement
  std::function<uint64_t(Side&)> run;
};

// Runs each workload rounds times on every side (each round starting with another side,
// so that none always runs on a warmer server), opening and closing the side outside the
// measured section, and prints the medians per operation: wall time, then client CPU time,
// the first side against each other (with againstLast, each side against the last one).
// Answers 1 when the sides' checksums differ, else 0.
template <class Server, class Side>
int runRounds(const Server& server, const std::vector<ServerWorkload<Server, Side>>& workloads,
              const std::vector<std::unique_ptr<Side>>& sides, int rounds, bool callgrind,
              bool againstLast = false) {
  const std::size_t n = sides.size();
  struct Figures {
    const char* name;
    int ops;
    std::vector<double> wall, cpu;
  };
  std::vector<Figures> figures;
  int status = 0;
  for (const auto& w : workloads) {
    std::vector<std::vector<double>> wall(n), cpu(n);
    std::vector<uint64_t> sums(n, 0);
    for (int r = 0; r < rounds; ++r) {
      for (std::size_t k = 0; k < n; ++k) {
        const std::size_t i = (k + static_cast<std::size_t>(r)) % n;
        if (w.setup) w.setup(server);
        sides[i]->open(server);
        const double c0 = cpuSeconds();
#if BENCH_HAVE_CALLGRIND
        if (callgrind) CALLGRIND_TOGGLE_COLLECT;
#endif
        const auto t0 = std::chrono::steady_clock::now();
        sums[i] = w.run(*sides[i]);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
#if BENCH_HAVE_CALLGRIND
        if (callgrind) {
          CALLGRIND_TOGGLE_COLLECT;
          const std::string label = std::string(w.name) + "/" + sides[i]->name();
          CALLGRIND_DUMP_STATS_AT(label.c_str());
        }
#else
        (void)callgrind;
#endif
        const double c1 = cpuSeconds();
        sides[i]->close();
        wall[i].push_back(took.count() * 1e9 / w.ops);
        cpu[i].push_back((c1 - c0) * 1e9 / w.ops);
      }
    }
    Figures f{w.name, w.ops, {}, {}};
    for (std::size_t i = 0; i < n; ++i) {
      f.wall.push_back(median(wall[i]));
      f.cpu.push_back(median(cpu[i]));
    }
    figures.push_back(f);
    for (std::size_t i = 1; i < n; ++i) {
      if (sums[i] == sums[0]) continue;
      std::fprintf(stderr, "%s: checksums differ (%s %llu, %s %llu)\n", w.name, sides[0]->name(),
                   static_cast<unsigned long long>(sums[0]), sides[i]->name(),
                   static_cast<unsigned long long>(sums[i]));
      status = 1;
    }
  }
  const auto table = [&](const char* title, bool useCpu) {
    std::printf("\n%s\n\n| Workload | ops |", title);
    // Which side is divided by which: the first by each other, or each by the last.
    const auto top = [&](std::size_t i) { return againstLast ? i - 1 : 0; };
    const auto bottom = [&](std::size_t i) { return againstLast ? n - 1 : i; };
    for (const auto& s : sides)
      std::printf(" %s ns/op |", s->name());
    for (std::size_t i = 1; i < n; ++i)
      std::printf(" %s/%s |", sides[top(i)]->name(), sides[bottom(i)]->name());
    std::printf("\n|---|---:|");
    for (std::size_t i = 1; i < 2 * n; ++i)
      std::printf("---:|");
    std::printf("\n");
    for (const Figures& f : figures) {
      const std::vector<double>& v = useCpu ? f.cpu : f.wall;
      std::printf("| %s | %d |", f.name, f.ops);
      for (const double x : v)
        std::printf(" %.0f |", x);
      for (std::size_t i = 1; i < n; ++i)
        std::printf(" %.3f |", v[top(i)] / v[bottom(i)]);
      std::printf("\n");
    }
  };
  std::printf("%d rounds, medians\n", rounds);
  table("Wall time per operation:", false);
  table("Client CPU time (user + system) per operation:", true);
  return status;
}

}  // namespace bench
