// A driver that exists only in tests: a connection, result set and loader with no
// database behind them, so that the driver-independent base can be exercised alone.
#pragma once

#include <string>
#include <vector>

#include "database/database.h"

namespace dbframe::testing {

// Accepts any statement except those starting with "FAIL", which fail the way a
// driver's prepare does: "Test statement failed", kind ERROR_STATEMENT, native code 5.
// An executed statement has no rows.
class TTestResultSet : public TQueryResultSet {
 public:
  static constexpr int32_t kFailCode = 5;

  TTestResultSet() = default;

  static Ref<TTestResultSet> Create(const Ref<TDBConnection>& db) {
    auto rs = std::make_shared<TTestResultSet>();
    rs->Init(db, Text());
    rs->rec = TQueryRecord::Create();
    return rs;
  }

  int32_t executeQuery(const Text& statement) override {
    return prepare(statement) == 1 ? execute() : 0;
  }
  int32_t prepare(const Text& statement) override {
    if (statement.compare(0, 4, u"FAIL") == 0) {
      conn->setError(u"Test statement failed", Text(), TDatabaseError::ERROR_STATEMENT, kFailCode);
      return 0;
    }
    return 1;
  }
  int32_t execute() override {
    index = SQL_BeforeFirstRow;
    _isActive = 1;
    return 1;
  }
  int32_t firstRow() override { return nextRow(); }
  int32_t nextRow() override {
    index = SQL_AfterLastRow;
    return 0;
  }
  int64_t lastInsertedId() override { return 0; }
  int32_t rowsAffected() override { return _isActive == 1 ? 0 : -1; }
};

// Opens whenever its database name is not empty; explains native code c as "native c".
class TTestConnection : public TDBConnection {
 public:
  Text origin;  // the name of the loader that made it, if any

  TTestConnection() = default;

  static Ref<TTestConnection> Create(const Text& dbname, const Text& host = Text(),
                                     int32_t port = 0, const Text& user = Text(),
                                     const Text& password = Text(), const Text& server = Text(),
                                     const Text& options = Text()) {
    auto c = std::make_shared<TTestConnection>();
    c->Init(dbname, host, port, user, password, server, options);
    if (!dbname.empty()) c->open(user, password);
    return c;
  }

  int32_t close() override {
    _isOpen = 0;
    return 0;
  }
  int32_t commit() override { return 0; }
  std::vector<Text> getTables() override { return {}; }
  Ref<TDBTable> getTableInfo(const Text&, int32_t) override { return nullptr; }
  int32_t open(const Text&, const Text&) override {
    _isOpen = 1;
    return 1;
  }
  int32_t rollback() override { return 0; }
  int32_t startTransaction() override { return 0; }
  void* databaseHandle() override { return handle; }
  Ref<TQueryResultSet> createResultSet() override {
    return TTestResultSet::Create(shared_from_this());
  }
  Text nativeErrorMessage(int32_t err) const override {
    const std::string s = "native " + std::to_string(err);
    return Text(s.begin(), s.end());
  }
  int32_t hasPrepareSupport() const override { return 0; }
  int32_t hasTransactionSupport() const override { return 0; }

  // The settings the base stores for drivers without reading them.
  const Text& user() const { return _user; }
  const Text& password() const { return _password; }
  const Text& server() const { return _server; }
  const Text& options() const { return _options; }
};

// Answers to type with a TTestConnection (or with none when answers is false), and
// writes its name to asked, when given, each time it is asked.
class TTestLoader : public TDatabaseLoader {
 public:
  TTestLoader(const Text& type, const Text& name, bool answers, std::vector<Text>* asked = nullptr)
      : name_(name), answers_(answers), asked_(asked) {
    _type = type;
  }

  Ref<TDBConnection> LoadDatabase(const Text& dbname, const Text& host, int32_t port,
                                  const Text& user, const Text& password, const Text& server,
                                  const Text& options) override {
    if (asked_ != nullptr) asked_->push_back(name_);
    if (!answers_) return nullptr;
    Ref<TTestConnection> c =
        TTestConnection::Create(dbname, host, port, user, password, server, options);
    c->origin = name_;
    return c;
  }

 private:
  Text name_;
  bool answers_;
  std::vector<Text>* asked_;
};

// Empties the process-wide loader chain for one test and puts the old chain (with the
// "SQLITE" loader that the driver registered) back afterwards.
class ScopedLoaderChain {
 public:
  ScopedLoaderChain() : saved_(_loaders()) { _loaders() = nullptr; }
  ~ScopedLoaderChain() { _loaders() = saved_; }
  ScopedLoaderChain(const ScopedLoaderChain&) = delete;
  ScopedLoaderChain& operator=(const ScopedLoaderChain&) = delete;

 private:
  Ref<TDatabaseLoader> saved_;
};

}  // namespace dbframe::testing
