// The MariaDB driver's options: each key of the client library's that a program may set,
// passed to it under its own option, and the keys the driver refuses, with the reason.
#include "dbmariadb/options.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "dbmariadb/my_native.h"

namespace dbframe::my_options {
namespace {

// Turns a list of key and value options into settings on a MYSQL handle and in DriverOptions.
// apply() keeps fetch, statement_timeout and socket for the driver; any other key is looked up in
// kKnown, whose form tells applyOne() how to parse the value and which argument type to pass.
// Failures travel as text, with an empty string meaning success, and the first one ends the work
// with earlier options already set. secretCutShort() works on the unsplit option string instead,
// looking for a passphrase that a semicolon has broken apart.
enum class Form { Text, Seconds, Bytes, OnOff, Protocol };

// The form must suit the option: mysql_optionsv() is variadic, so the compiler cannot notice a
// pointer to the wrong type.
struct Known {
  const char* key;
  mysql_option option;
  Form form;
};

// The client library's options a program may set, under the names its option files use
// (with '_' for '-').
constexpr Known kKnown[] = {
    {"connect_timeout", MYSQL_OPT_CONNECT_TIMEOUT, Form::Seconds},
    {"read_timeout", MYSQL_OPT_READ_TIMEOUT, Form::Seconds},
    {"write_timeout", MYSQL_OPT_WRITE_TIMEOUT, Form::Seconds},
    {"compress", MYSQL_OPT_COMPRESS, Form::OnOff},
    {"protocol", MYSQL_OPT_PROTOCOL, Form::Protocol},
    {"max_allowed_packet", MYSQL_OPT_MAX_ALLOWED_PACKET, Form::Bytes},
    {"net_buffer_length", MYSQL_OPT_NET_BUFFER_LENGTH, Form::Bytes},
    {"bind_address", MYSQL_OPT_BIND, Form::Text},
    {"default_auth", MYSQL_DEFAULT_AUTH, Form::Text},
    {"server_public_key", MYSQL_SERVER_PUBLIC_KEY, Form::Text},
    {"ssl_key", MYSQL_OPT_SSL_KEY, Form::Text},
    {"ssl_cert", MYSQL_OPT_SSL_CERT, Form::Text},
    {"ssl_ca", MYSQL_OPT_SSL_CA, Form::Text},
    {"ssl_capath", MYSQL_OPT_SSL_CAPATH, Form::Text},
    {"ssl_cipher", MYSQL_OPT_SSL_CIPHER, Form::Text},
    {"ssl_crl", MYSQL_OPT_SSL_CRL, Form::Text},
    {"ssl_crlpath", MYSQL_OPT_SSL_CRLPATH, Form::Text},
    {"ssl_enforce", MYSQL_OPT_SSL_ENFORCE, Form::OnOff},
    {"ssl_verify_server_cert", MYSQL_OPT_SSL_VERIFY_SERVER_CERT, Form::OnOff},
    {"tls_version", MARIADB_OPT_TLS_VERSION, Form::Text},
    {"tls_passphrase", MARIADB_OPT_TLS_PASSPHRASE, Form::Text},
    {"tls_peer_fp", MARIADB_OPT_TLS_PEER_FP, Form::Text},
    {"tls_peer_fp_list", MARIADB_OPT_TLS_PEER_FP_LIST, Form::Text},
    {"read_only", MARIADB_OPT_CONNECTION_READ_ONLY, Form::OnOff},
};

// Keys the driver refuses on purpose, and why.
struct Refused {
  const char* key;
  const char* why;
};
// Consulted only after kKnown has no match, so a key listed in both tables would be applied, not
// refused.
constexpr Refused kRefused[] = {
    {"dbname", "option dbname is set by the connection's own setting"},
    {"database", "option database is set by the connection's own setting"},
    {"host", "option host is set by the connection's own setting"},
    {"port", "option port is set by the connection's own setting"},
    {"user", "option user is set by the connection's own setting"},
    {"password", "option password is set by the connection's own setting"},
    {"charset", "option charset is fixed to utf8mb4"},
    {"default_character_set", "option default_character_set is fixed to utf8mb4"},
    {"reconnect", "option reconnect is fixed off: a lost session is told, never hidden"},
    {"local_infile",
     "option local_infile is fixed off: the server could ask for any of the client's files"},
    {"init_command", "option init_command is not taken: run the statement after opening"},
    {"plugin_dir", "option plugin_dir is not taken: the client library's own plugins serve"},
};

// from_chars takes no leading space or sign and stops at the first character that is not a digit,
// so the end check is what rejects "30s". A number too large for unsigned long fails through r.ec.
bool number(const std::string& text, unsigned long& out) {
  const char* end = text.data() + text.size();
  const auto r = std::from_chars(text.data(), end, out);
  return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

// Why the value cannot be applied, or empty text once it is.
std::string applyOne(MYSQL* m, const Known& k, const std::string& value) {
  const std::string key = k.key;
  switch (k.form) {
    case Form::Text:
      if (mysql_optionsv(m, k.option, value.c_str()) != 0) return "option " + key + " refused";
      return std::string();
    case Form::Seconds:
    case Form::Bytes: {
      unsigned long n = 0;
      // Where unsigned long has 64 bits, this bound keeps the cast to unsigned int below exact:
      // 4294967296 would otherwise turn into a timeout of 0.
      if (!number(value, n) || n > 0xFFFFFFFFul) {
        return "option " + key + ": \"" + value + "\" is not a whole number" +
               (k.form == Form::Seconds ? " of seconds" : " of bytes");
      }
      const unsigned int seconds = static_cast<unsigned int>(n);
      // The library reads an unsigned int for a timeout but an unsigned long for a size, hence two
      // variables holding the same number.
      const int rc = k.form == Form::Seconds ? mysql_optionsv(m, k.option, &seconds)
                                             : mysql_optionsv(m, k.option, &n);
      return rc == 0 ? std::string() : "option " + key + " refused";
    }
    case Form::OnOff: {
      if (value != "on" && value != "off")
        return "option " + key + ": \"" + value + "\" is not on or off";
      // This option takes no argument and the call itself turns compression on, so "off" is
      // honoured by making no call.
      if (k.option == MYSQL_OPT_COMPRESS) {
        return value == "on" && mysql_optionsv(m, k.option) != 0 ? "option compress refused"
                                                                 : std::string();
      }
      const my_bool flag = value == "on" ? 1 : 0;
      return mysql_optionsv(m, k.option, &flag) == 0 ? std::string() : "option " + key + " refused";
    }
    case Form::Protocol: {
      unsigned int protocol = 0;
      if (value == "tcp") {
        protocol = MYSQL_PROTOCOL_TCP;
      } else if (value == "socket") {
        protocol = MYSQL_PROTOCOL_SOCKET;
      } else {
        return "option protocol: \"" + value + "\" is not tcp or socket";
      }
      return mysql_optionsv(m, k.option, &protocol) == 0 ? std::string()
                                                         : "option protocol refused";
    }
  }
  return std::string();
}

bool knownKey(const std::string& key) {
  // These three are handled in apply() and have no row in kKnown; a further key handled there must
  // be added here too, or secretCutShort() would take it for the rest of a passphrase.
  if (key == "fetch" || key == "socket" || key == "statement_timeout") return true;
  for (const Known& k : kKnown) {
    if (key == k.key) return true;
  }
  return false;
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = s.find_first_not_of(kSpace);
  // Text of nothing but spaces must leave here, since substr() throws when given npos as its
  // start.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

}  // namespace

// In "tls_passphrase=ab;cd" the piece "cd" has no '=', so its key is empty and unknown, and the
// cut is reported. "tls_passphrase=ab;fetch=stream" passes because fetch is known. The message
// does not repeat the stray piece, which may belong to the secret.
std::string secretCutShort(std::string_view options) {
  bool afterSecret = false;
  std::size_t start = 0;
  // With start equal to the size, one last empty piece is read; start then moves past the size and
  // the loop ends.
  while (start <= options.size()) {
    std::size_t end = options.find(';', start);
    if (end == std::string_view::npos) end = options.size();
    const std::string_view piece = trimmed(options.substr(start, end - start));
    start = end + 1;
    // Skipped before afterSecret is updated, so in "tls_passphrase=a;;b" the piece "b" is still
    // checked against the passphrase.
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string key(eq == std::string_view::npos ? std::string_view()
                                                       : trimmed(piece.substr(0, eq)));
    if (afterSecret && !knownKey(key)) {
      return "option tls_passphrase: its value cannot hold ';' (the rest is read as options)";
    }
    afterSecret = key == "tls_passphrase";
  }
  return std::string();
}

std::string apply(void* mysql, const std::vector<TDBOption>& options, DriverOptions& driver) {
  MYSQL* m = my_native::conn(mysql);
  // Starts from the defaults, so that nothing from an earlier call remains for keys absent this
  // time.
  driver = DriverOptions();
  for (const TDBOption& o : options) {
    if (o.key == "fetch") {
      if (o.value != "buffered" && o.value != "stream") {
        return "option fetch: \"" + o.value + "\" is not buffered or stream";
      }
      driver.stream = o.value == "stream";
      continue;
    }
    if (o.key == "statement_timeout") {
      if (ParseOptionCount(o.value, driver.statementTimeout) == 0) {
        return "option statement_timeout: \"" + o.value +
               "\" is not a number of milliseconds (0 to 2147483647)";
      }
      continue;
    }
    if (o.key == "socket") {
      if (o.value.empty()) return "option socket: the path is empty";
      driver.socket = o.value;
      continue;
    }
    const Known* known = nullptr;
    for (const Known& k : kKnown) {
      if (o.key == k.key) known = &k;
    }
    // A refused key gets its own reason; one found in neither table is reported as unknown, so a
    // misspelt option stops the work instead of being ignored.
    if (known == nullptr) {
      for (const Refused& r : kRefused) {
        if (o.key == r.key) return r.why;
      }
      return "unknown option " + o.key;
    }
    // Text values reach the library through c_str(), which would silently end at the NUL and apply
    // only the part before it.
    if (o.value.find('\0') != std::string::npos) {
      return "option " + o.key + " holds a NUL character";
    }
    const std::string why = applyOne(m, *known, o.value);
    if (!why.empty()) return why;
  }
  return std::string();
}

}  // namespace dbframe::my_options
