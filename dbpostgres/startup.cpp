// Starting a libpq session. libpq keeps the SQLSTATE of a server's refusal only in its
// verbose message text (a failed connection has no result to ask), so the handshake is
// driven here with that verbosity, and the state taken back out of the text.
#include "dbpostgres/startup.h"

#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace dbframe::pg_startup {
namespace {

bool stateCharacter(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
}

// Whether libpq would time the handshake out: it then moves on to the next host or address
// of one that does not answer in time, which only its own loop can do. A service may set a
// timeout too.
bool timed(const char* const* keys, const char* const* values) {
  for (std::size_t i = 0; keys[i] != nullptr; ++i) {
    if (std::strcmp(keys[i], "service") == 0) return true;
    if (std::strcmp(keys[i], "connect_timeout") == 0) return std::atoi(values[i]) > 0;
  }
  bool timeout = std::getenv("PGSERVICE") != nullptr;
  PQconninfoOption* defaults = PQconndefaults();
  for (PQconninfoOption* o = defaults; o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") == 0 && o->val != nullptr) {
      timeout = timeout || std::atoi(o->val) > 0;
    }
  }
  PQconninfoFree(defaults);
  return timeout;
}

}  // namespace

PGconn* connect(const char* const* keys, const char* const* values) {
  if (timed(keys, values)) return PQconnectdbParams(keys, values, 0);
  PGconn* c = PQconnectStartParams(keys, values, 0);
  if (c == nullptr || PQstatus(c) == CONNECTION_BAD) return c;
  // What libpq's own loop does without a timeout: wait until the socket is ready for the
  // step the handshake is at, and take that step.
  PQsetErrorVerbosity(c, PQERRORS_VERBOSE);
  PostgresPollingStatusType step = PGRES_POLLING_WRITING;
  while (step == PGRES_POLLING_READING || step == PGRES_POLLING_WRITING) {
    pollfd ready{PQsocket(c), static_cast<short>(step == PGRES_POLLING_READING ? POLLIN : POLLOUT),
                 0};
    if (ready.fd < 0) break;
    if (poll(&ready, 1, -1) < 0 && errno != EINTR) break;
    step = PQconnectPoll(c);
  }
  PQsetErrorVerbosity(c, PQERRORS_DEFAULT);
  return c;
}

std::string failure(PGconn* c, std::string& state) {
  state.clear();
  std::string verbose = c != nullptr ? PQerrorMessage(c) : "out of memory";
  // Each refusal reads "<severity>:  <state>: <message>", then its other fields, the last of
  // them its place in the server's code: the state is taken out (the last one given wins),
  // and the place dropped, leaving the message as libpq writes it by default.
  std::string text;
  std::size_t at = 0;
  while (at < verbose.size()) {
    std::size_t end = verbose.find('\n', at);
    end = end == std::string::npos ? verbose.size() : end + 1;
    std::string line = verbose.substr(at, end - at);
    at = end;
    if (line.compare(0, 11, "LOCATION:  ") == 0) continue;
    for (std::size_t k = line.find(":  "); k != std::string::npos; k = line.find(":  ", k + 1)) {
      const std::size_t s = k + 3;
      if (s + 7 <= line.size() && line[s + 5] == ':' && line[s + 6] == ' ') {
        bool all = true;
        for (std::size_t i = 0; i < 5; ++i)
          all = all && stateCharacter(line[s + i]);
        if (all) {
          state = line.substr(s, 5);
          line.erase(s, 7);
          break;
        }
      }
    }
    text += line;
  }
  return text;
}

}  // namespace dbframe::pg_startup
