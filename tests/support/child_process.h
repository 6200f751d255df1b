// A forked child process that runs part of a test through the framework and talks back
// over a pipe; the parent reads what it says, waits for it or kills it.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace dbframe::testing {

// Writes all n bytes to fd (in a child): false when the pipe is gone.
inline bool writeAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

class ChildProcess {
 public:
  // Forks. The child runs body(write end of the pipe) and leaves with _exit(its answer):
  // it never returns into the test runner, and runs none of the parent's destructors or
  // exit handlers. The parent must hold no open database connection across the fork.
  template <class Body>
  explicit ChildProcess(Body&& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::close(fds[0]);
      int rc = 100;
      try {
        rc = std::forward<Body>(body)(fds[1]);
      } catch (...) {
        rc = 101;
      }
      ::_exit(rc);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~ChildProcess() {
    kill();
    wait();
    if (fd_ >= 0) ::close(fd_);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Reads exactly n bytes that the child wrote: false when the child closed the pipe
  // (ended) first, or nothing came for timeoutMs.
  bool read(void* out, std::size_t n, int timeoutMs = 30000) {
    char* p = static_cast<char*>(out);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (n > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      const ssize_t r = ::read(fd_, p, n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }

  // Everything the child writes until it closes the pipe (or timeoutMs passes).
  std::string readAll(int timeoutMs = 30000) {
    std::string all;
    char c;
    while (read(&c, 1, timeoutMs))
      all += c;
    return all;
  }

  // Ends the child at once, wherever it is.
  void kill() {
    if (pid_ > 0 && status_ < 0) ::kill(pid_, SIGKILL);
  }

  // Waits for the child to end and answers its wait status.
  int wait() {
    if (pid_ > 0 && status_ < 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      status_ = status;
    }
    return status_;
  }

  // The child's exit code, or -1 when it was ended by a signal.
  int exitCode() {
    const int s = wait();
    return WIFEXITED(s) ? WEXITSTATUS(s) : -1;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int status_ = -1;
};

}  // namespace dbframe::testing
