// The connection base: settings, running one statement, and the loader chain.
#include "database/connection.h"

#include <mutex>

#include "database/detail/utf8.h"
#include "database/error.h"
#include "database/query.h"
#include "database/schema.h"
#include "database/textconv.h"

namespace dbframe {

TDBConnection::~TDBConnection() {
  TDBConnection::free();
}

int32_t TDBConnection::Init(const Text& dbname, const Text& host, int32_t port, const Text& user,
                            const Text& password, const Text& server, const Text& options) {
  _dbname = dbname;
  _host = host;
  _port = port;
  _user = user;
  _password = password;
  _server = server;
  _options = options;
  return 0;
}

Ref<TDatabaseQuery> TDBConnection::executeQuery(const Text& sql) {
  resetError();
  Ref<TDatabaseQuery> query = TDatabaseQuery::Create(shared_from_this());
  if (!sql.empty() && query->execute(sql) == 1) resetError();
  return query;
}

Ref<TDatabaseQuery> TDBConnection::executeQuery(std::string_view sql) {
  return executeQuery(decodeInput(sql));
}

int32_t TDBConnection::executeScript(const Text& sql) {
  const std::string utf8 = toUtf8(sql);
  return executeScript(std::string_view(utf8));
}

int32_t TDBConnection::executeScript(std::string_view sql) {
  resetError();
  // Blank text holds no statement; a driver would refuse it as an empty one.
  bool blank = true;
  for (const char c : sql) {
    if (static_cast<unsigned char>(c) > 32) {
      blank = false;
      break;
    }
  }
  if (blank) return 1;
  return runScript(sql);
}

int32_t TDBConnection::runScript(std::string_view sql) {
  executeQuery(fromUtf8(sql));
  return hasError() == 1 ? 0 : 1;
}

int32_t TDBConnection::isRetryableCode(int32_t) const {
  return 0;
}

int32_t TDBConnection::takesOnlyUtf8() const {
  return 0;
}

Text TDBConnection::decodeInput(std::string_view utf8) const {
  Text text;
  decodeInput(utf8, text);
  return text;
}

void TDBConnection::decodeInput(std::string_view utf8, Text& out) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(utf8.data());
  if (takesOnlyUtf8() == 1) {
    detail::decodeUtf8KeepingInvalid(bytes, utf8.size(), out);
  } else {
    detail::decodeUtf8(bytes, utf8.size(), false, out);
  }
}

int32_t TDBConnection::inTransaction() const {
  return -1;
}

int32_t TDBConnection::ping() {
  return isOpen();
}

int32_t TDBConnection::startImmediateTransaction() {
  return startTransaction();
}

Ref<TDBTable> TDBConnection::getTableInfo(std::string_view tableName, int32_t withDDL) {
  return getTableInfo(fromUtf8(tableName), withDDL);
}

int32_t TDBConnection::cancel() {
  return 0;
}

int32_t TDBConnection::free() {
  _lastError.reset();
  return 0;
}

std::string TDBConnection::openErrorUtf8() const {
  return toUtf8(_openError);
}

Ref<TDatabaseLoader>& _loaders() {
  // A function-local static, so that a driver registering from a static initialiser in
  // another translation unit never meets an unconstructed chain.
  static Ref<TDatabaseLoader> head;
  return head;
}

namespace {

// Guards the head of the chain only: a loader's _succ is set before the loader becomes
// the head and never changes afterwards, so a walk from a head read under the lock needs
// no lock of its own. std::mutex is constant-initialised, so registration from another
// translation unit's static initialiser finds it ready.
std::mutex loaderChainLock;

}  // namespace

int32_t AddDatabaseLoader(const Ref<TDatabaseLoader>& loader) {
  if (!loader) return 0;
  std::lock_guard<std::mutex> lock(loaderChainLock);
  for (TDatabaseLoader* l = _loaders().get(); l != nullptr; l = l->_succ.get()) {
    if (l == loader.get()) return 0;
  }
  loader->_succ = _loaders();
  _loaders() = loader;
  return 0;
}

Ref<TDBConnection> LoadDatabase(const Text& dbType, const Text& dbname, const Text& host,
                                int32_t port, const Text& user, const Text& password,
                                const Text& server, const Text& options) {
  // The loaders run outside the lock: opening may take long (a network connection), and
  // a loader may itself register or look up another.
  Ref<TDatabaseLoader> head;
  {
    std::lock_guard<std::mutex> lock(loaderChainLock);
    head = _loaders();
  }
  for (TDatabaseLoader* l = head.get(); l != nullptr; l = l->_succ.get()) {
    if (l->_type != dbType) continue;
    Ref<TDBConnection> conn = l->LoadDatabase(dbname, host, port, user, password, server, options);
    if (conn) return conn;
  }
  return nullptr;
}

Ref<TDBConnection> LoadDatabase(std::string_view dbType, std::string_view dbname,
                                std::string_view host, int32_t port, std::string_view user,
                                std::string_view password, std::string_view server,
                                std::string_view options) {
  return LoadDatabase(fromUtf8(dbType), fromUtf8(dbname), fromUtf8(host), port, fromUtf8(user),
                      fromUtf8(password), fromUtf8(server), fromUtf8(options));
}

}  // namespace dbframe
