// A TCP relay in front of a server's Unix socket that holds every byte back for a fixed
// time in each direction: a link with latency, for a kernel without netem.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace bench {

class DelayRelay {
 public:
  // Listens on 127.0.0.1 (port() says where) and relays each connection to the Unix socket
  // at socketPath, each direction delayed by delay. Throws std::runtime_error when it cannot.
  DelayRelay(std::string socketPath, std::chrono::microseconds delay);
  // Stops listening and ends every relayed connection.
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;
  DelayRelay& operator=(const DelayRelay&) = delete;

  int port() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace bench
