// A relay in front of a server's Unix socket that can stop passing bytes on, in both
// directions, on the connections it relays: a server session, or a link, that hangs
// without closing anything, while new connections still get through. Tests of what must
// not wait forever for such a session use it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace dbframe::testing {

class StallRelay {
 public:
  // Listens on a Unix socket at path (removed first, and again at the end) and relays each
  // connection to the Unix socket at server. Throws std::runtime_error when it cannot.
  StallRelay(std::string server, std::string path) : server_(std::move(server)), path_(path) {
    ::unlink(path_.c_str());
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const sockaddr_un at = address(path_);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(listener_, 16) != 0) {
      if (listener_ >= 0) ::close(listener_);
      throw std::runtime_error("relay: cannot listen on " + path_);
    }
    acceptor_ = std::thread([this] { accept(); });
  }
  // Ends every relayed connection and stops listening.
  ~StallRelay() {
    stop_.store(true);
    acceptor_.join();
    for (auto& link : links_)
      link->pump.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  StallRelay(const StallRelay&) = delete;
  StallRelay& operator=(const StallRelay&) = delete;

  // Every connection relayed now stops passing bytes in either direction (they wait in the
  // sockets); connections made later pass.
  void stall() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& link : links_)
      link->stalled.store(true);
  }
  // Every stalled connection passes bytes again.
  void release() {
    std::lock_guard<std::mutex> hold(lock_);
    for (auto& link : links_)
      link->stalled.store(false);
  }

 private:
  struct Link {
    int client = -1;
    int server = -1;
    std::atomic<bool> stalled{false};
    std::thread pump;
  };

  static sockaddr_un address(const std::string& path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    return a;
  }

  // Short waits, so that a stop or a stall is seen soon.
  static constexpr int kTickMs = 5;

  void accept() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, kTickMs) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      const int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
      const sockaddr_un to = address(server_);
      if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(client);
        if (server >= 0) ::close(server);
        continue;
      }
      std::lock_guard<std::mutex> hold(lock_);
      links_.push_back(std::make_unique<Link>());
      Link* link = links_.back().get();
      link->client = client;
      link->server = server;
      link->pump = std::thread([this, link] { pump(*link); });
    }
  }

  // Both directions of one connection, until either side closes or the relay stops.
  void pump(Link& link) {
    char buffer[64 * 1024];
    bool open = true;
    while (open && !stop_.load()) {
      if (link.stalled.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kTickMs));
        continue;
      }
      pollfd p[2] = {{link.client, POLLIN, 0}, {link.server, POLLIN, 0}};
      if (::poll(p, 2, kTickMs) <= 0) continue;
      for (int i = 0; i < 2 && open; ++i) {
        if (p[i].revents == 0) continue;
        const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
        const int to = p[1 - i].fd;
        for (ssize_t done = 0; n > 0 && done < n;) {
          const ssize_t sent =
              ::send(to, buffer + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
          if (sent <= 0) break;
          done += sent;
        }
        open = n > 0;
      }
    }
    ::close(link.client);
    ::close(link.server);
  }

  const std::string server_;
  const std::string path_;
  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<std::unique_ptr<Link>> links_;
  std::thread acceptor_;
};

}  // namespace dbframe::testing
