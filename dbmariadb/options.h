// Not part of the public API: the MariaDB driver's options setting, read into the client
// library's own connection options by name, and the driver's own keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "database/options.h"

namespace dbframe::my_options {

// What the driver keeps of the options for itself.
struct DriverOptions {
  bool stream = false;            // fetch=stream
  std::string socket;             // socket=<path of the server's Unix socket>
  int32_t statementTimeout = -1;  // statement_timeout=<ms>: 0 none; -1 not given
};

// Applies options to the client handle (a MYSQL*) before it connects and fills driver.
// Answers why an option is refused, naming its key (never the value of a secret), or empty
// text when every one was applied.
std::string apply(void* mysql, const std::vector<TDBOption>& options, DriverOptions& driver);

// A secret holding ';' is cut in two by the options setting, and its rest read as another
// option, which would then be refused by its text. Answers a reason naming only the
// secret's key when the piece right after one would be refused, or empty text.
std::string secretCutShort(std::string_view options);

}  // namespace dbframe::my_options
