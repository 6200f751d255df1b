// The delaying relay: one thread accepts, and each direction of each connection has a
// reader that stamps what arrives and a writer that sends it once its time has come.
#include "bench/pg_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

// What one read() returned, with the time at which it may be passed on.
struct Chunk {
  Clock::time_point due;
  std::string bytes;  // empty: the other side closed
};

// One direction of one connection.
class Pump {
 public:
  // The threads start in the body, once the lock, the condition and the queue they use have been
  // constructed.
  Pump(int from, int to, std::chrono::microseconds delay) : from_(from), to_(to), delay_(delay) {
    reader_ = std::thread([this] { read(); });
    writer_ = std::thread([this] { write(); });
  }
  // Blocks until both threads end. The reader ends only when from_ reports end of stream or an
  // error, so the owner must shut the sockets down first; the reader's last, empty chunk then ends
  // the writer.
  ~Pump() {
    reader_.join();
    writer_.join();
  }

 private:
  void read() {
    char buffer[64 * 1024];
    for (;;) {
      const ssize_t n = ::read(from_, buffer, sizeof buffer);
      // Taken after the blocking read, so the writer can empty the queue while the reader waits
      // for data.
      std::lock_guard<std::mutex> hold(lock_);
      // Each chunk gets its own due time, and reading goes on while earlier ones wait. With a 1 ms
      // delay, chunks arriving at 5.0 and 5.2 ms leave at 6.0 and 6.2 ms: latency is added without
      // spacing the chunks out. The end of the stream is queued and delayed likewise.
      queue_.push_back({Clock::now() + delay_, n > 0 ? std::string(buffer, n) : std::string()});
      ready_.notify_one();
      if (n <= 0) return;
    }
  }
  void write() {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock<std::mutex> hold(lock_);
        ready_.wait(hold, [this] { return !queue_.empty(); });
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      // Sleeps with the lock released, so the reader can go on stamping arrivals. A chunk already
      // past its due time is sent at once.
      std::this_thread::sleep_until(chunk.due);
      // Passes on only a half-close; the opposite direction keeps flowing through the other Pump.
      if (chunk.bytes.empty()) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
      for (std::size_t done = 0; done < chunk.bytes.size();) {
        const ssize_t n =
            ::send(to_, chunk.bytes.data() + done, chunk.bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
          // The far side is gone: what is still coming is read and dropped.
          ::shutdown(from_, SHUT_RD);
          // Leaves the send loop only. The outer loop keeps taking chunks until the empty one
          // arrives, the sole exit of this thread.
          break;
        }
        done += static_cast<std::size_t>(n);
      }
    }
  }

  int from_;
  int to_;
  std::chrono::microseconds delay_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Chunk> queue_;
  std::thread reader_;
  std::thread writer_;
};

// One relayed connection. The two pumps share both descriptors in opposite roles, so these may be
// closed only after both pumps are gone.
struct Link {
  int client;
  int server;
  std::unique_ptr<Pump> up;
  std::unique_ptr<Pump> down;
};

}  // namespace

// Lives on the heap at a fixed address, since the acceptor thread works through a pointer to it.
struct DelayRelay::State {
  std::string socketPath;
  std::chrono::microseconds delay;
  int listener = -1;
  int port = 0;
  std::thread acceptor;
  std::mutex lock;
  std::vector<std::unique_ptr<Link>> links;

  void accept() {
    for (;;) {
      const int client = ::accept(listener, nullptr, nullptr);
      // The destructor's shutdown of the listener makes accept fail, which ends the thread.
      if (client < 0) return;
      const int one = 1;
      // Without this, Nagle's algorithm could hold back small writes and add a delay beyond the
      // configured one.
      setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un to{};
      to.sun_family = AF_UNIX;
      std::strncpy(to.sun_path, socketPath.c_str(), sizeof to.sun_path - 1);
      if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        // A failed connection to the server costs this client only; the relay goes on accepting.
        continue;
      }
      auto link = std::make_unique<Link>();
      link->client = client;
      link->server = server;
      link->up = std::make_unique<Pump>(client, server, delay);
      link->down = std::make_unique<Pump>(server, client, delay);
      std::lock_guard<std::mutex> hold(lock);
      links.push_back(std::move(link));
    }
  }
};

DelayRelay::DelayRelay(std::string socketPath, std::chrono::microseconds delay)
    : state_(std::make_unique<State>()) {
  state_->socketPath = std::move(socketPath);
  state_->delay = delay;
  state_->listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  // The port in at is 0, so the kernel picks a free one and getsockname reads it back for port().
  if (state_->listener < 0 ||
      ::bind(state_->listener, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
      ::listen(state_->listener, 16) != 0 ||
      ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    if (state_->listener >= 0) ::close(state_->listener);
    throw std::runtime_error("relay: cannot listen on 127.0.0.1");
  }
  state_->port = ntohs(at.sin_port);
  // Started last: a throw above then leaves no running thread behind.
  state_->acceptor = std::thread([s = state_.get()] { s->accept(); });
}

DelayRelay::~DelayRelay() {
  ::shutdown(state_->listener, SHUT_RDWR);
  ::close(state_->listener);
  // After this join nothing else touches links, so the loop below reads it without the lock.
  state_->acceptor.join();
  for (auto& link : state_->links) {
    ::shutdown(link->client, SHUT_RDWR);
    ::shutdown(link->server, SHUT_RDWR);
    // Destroying a pump joins its threads, which the two shutdowns have woken from their reads.
    // The descriptors are closed after that, so no thread can use a number the system has given
    // out again.
    link->up.reset();
    link->down.reset();
    ::close(link->client);
    ::close(link->server);
  }
}

int DelayRelay::port() const {
  return state_->port;
}

}  // namespace bench
