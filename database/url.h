// Connection URLs: one string naming a driver and the settings LoadDatabase takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "database/types.h"

namespace dbframe {

// What a connection URL names: a loader type and the seven settings of LoadDatabase.
struct TDBConnectionUrl {
  Text type;  // "SQLITE", "POSTGRESQL", "MARIADB" or "MYSQL"
  Text dbname;
  Text host;
  int32_t port = 0;
  Text user;
  Text password;
  Text server;
  Text options;  // "key=value;..." from the URL's query
};

// Reads a UTF-8 connection URL into out: 1, or 0 with out unchanged and the reason in
// *why (when not null). The reason names the part that is wrong (the scheme, the port, the
// query's second parameter...) and holds no text of the URL, so no piece of a password,
// also of one written without its escapes and so read as other parts.
//
//   sqlite:relative.db   sqlite:/abs/path.db   sqlite:///abs/path.db   sqlite::memory:
//   postgresql://user:password@host:port/dbname   (or postgres://; every part optional)
//   mariadb://user:password@host:port/dbname      (or mysql://; the same parts)
//
// Schemes are matched without regard to letter case. Names, user, password, host, keys
// and values are percent-decoded ("%2F" is '/', "%20" a space; '+' stays '+') and read as
// UTF-8. "?key=value&key=value" becomes the options "key=value;key=value", for the driver
// to check. For PostgreSQL and MariaDB the keys host, port, user, password and dbname in the
// query set those settings instead (a Unix-socket folder: "?host=/run/postgresql", or as
// host "%2Frun%2Fpostgresql"; MariaDB's socket is the option "?socket=/run/mysqld/mysqld.sock");
// a setting given in both places is refused, as are a fragment
// ('#'), a bad percent escape, a decoded NUL, a ';' in a key or value, and a port that is
// not 1 to 65535. libpq's lists of several servers are kept whole: the host as given
// ("?host=/run/a,/run/b", or "a,b" in place of one host), and a list of ports
// ("?port=5432,5433", one per host) as the option port, the port setting left 0;
// target_session_attrs and the rest of libpq's keys pass as options.
int32_t ParseConnectionUrl(std::string_view url, TDBConnectionUrl& out, std::string* why = nullptr);

}  // namespace dbframe
