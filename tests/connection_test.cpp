// Tests of the connection base and the loader chain, through the test-only driver: which
// loader answers a type name, the settings Init keeps, and how executeQuery clears errors.
#include <gtest/gtest.h>

#include <vector>

#include "database/database.h"
#include "support/temp_dir.h"
#include "support/test_driver.h"

namespace dbframe {
namespace {

using testing::narrow;
using testing::ScopedLoaderChain;
using testing::TTestConnection;
using testing::TTestLoader;

Ref<TDBConnection> load(const Text& type) {
  return LoadDatabase(type, u"db", Text(), 0, Text(), Text(), Text(), Text());
}

// The loaders from the head to the end of the chain.
std::vector<TDatabaseLoader*> chain() {
  std::vector<TDatabaseLoader*> out;
  for (TDatabaseLoader* l = _loaders().get(); l != nullptr; l = l->_succ.get()) {
    out.push_back(l);
    if (out.size() > 100) break;  // a loop in the chain
  }
  return out;
}

class LoaderChainTest : public ::testing::Test {
 protected:
  ScopedLoaderChain scope;
  std::vector<Text> asked;

  Ref<TDatabaseLoader> add(const Text& type, const Text& name, bool answers) {
    auto l = std::make_shared<TTestLoader>(type, name, answers, &asked);
    EXPECT_EQ(AddDatabaseLoader(l), 0);
    return l;
  }
};

TEST_F(LoaderChainTest, EmptyChainAnswersNone) {
  EXPECT_EQ(load(u"SQLITE"), nullptr);
}

TEST_F(LoaderChainTest, TypeNamesMatchExactly) {
  add(u"TEST", u"a", true);
  for (const Text& type : {Text(u"test"), Text(u"Test"), Text(u"TEST "), Text(u"TES"),
                           Text(u"TESTS"), Text(), Text(u"TEST\0", 5)}) {
    SCOPED_TRACE(narrow(type));
    EXPECT_EQ(load(type), nullptr);
  }
  EXPECT_TRUE(asked.empty());
  EXPECT_NE(load(u"TEST"), nullptr);
}

TEST_F(LoaderChainTest, LastAddedIsAskedFirstAndNoneFallsThrough) {
  add(u"TEST", u"first", true);
  add(u"OTHER", u"other", true);
  add(u"TEST", u"last", false);

  const Ref<TDBConnection> c = load(u"TEST");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::static_pointer_cast<TTestConnection>(c)->origin, u"first");
  EXPECT_EQ(asked, (std::vector<Text>{u"last", u"first"}));
}

TEST_F(LoaderChainTest, FirstConnectionHandedBackWins) {
  add(u"TEST", u"first", true);
  add(u"TEST", u"last", true);

  const Ref<TDBConnection> c = load(u"TEST");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::static_pointer_cast<TTestConnection>(c)->origin, u"last");
  EXPECT_EQ(asked, std::vector<Text>{u"last"});
}

TEST_F(LoaderChainTest, EveryLoaderAnsweringNoneGivesNone) {
  add(u"TEST", u"first", false);
  add(u"TEST", u"last", false);
  EXPECT_EQ(load(u"TEST"), nullptr);
  EXPECT_EQ(asked, (std::vector<Text>{u"last", u"first"}));
}

TEST_F(LoaderChainTest, AddingALoaderAgainLeavesTheChainAsItWas) {
  const Ref<TDatabaseLoader> a = add(u"TEST", u"a", true);
  const Ref<TDatabaseLoader> b = add(u"TEST", u"b", true);
  const Ref<TDatabaseLoader> c = add(u"TEST", u"c", true);
  const std::vector<TDatabaseLoader*> expected{c.get(), b.get(), a.get()};
  ASSERT_EQ(chain(), expected);

  const std::pair<const char*, Ref<TDatabaseLoader>> again[] = {
      {"head", c}, {"middle", b}, {"end", a}};
  for (const auto& [where, loader] : again) {
    SCOPED_TRACE(where);
    EXPECT_EQ(AddDatabaseLoader(loader), 0);
    EXPECT_EQ(chain(), expected);
  }
}

TEST_F(LoaderChainTest, LoaderReceivesTheSevenSettingsInOrder) {
  add(u"TEST", u"a", true);
  const Ref<TDBConnection> c =
      LoadDatabase(u"TEST", u"name", u"host", 42, u"user", u"password", u"server", u"options");
  ASSERT_NE(c, nullptr);
  const auto t = std::static_pointer_cast<TTestConnection>(c);
  EXPECT_EQ(t->getDatabaseName(), u"name");
  EXPECT_EQ(t->getHost(), u"host");
  EXPECT_EQ(t->getPortNumber(), 42);
  EXPECT_EQ(t->user(), u"user");
  EXPECT_EQ(t->password(), u"password");
  EXPECT_EQ(t->server(), u"server");
  EXPECT_EQ(t->options(), u"options");
}

TEST(ConnectionInitTest, InitStoresSettingsAndLeavesStateAlone) {
  const Ref<TTestConnection> c = TTestConnection::Create(u"first");
  ASSERT_EQ(c->isOpen(), 1);
  c->setError(u"Boom", Text(), TDatabaseError::ERROR_STATEMENT, 0);

  EXPECT_EQ(c->Init(u"second", u"otherhost", 7, u"u", u"p", u"s", u"o"), 0);
  EXPECT_EQ(c->getDatabaseName(), u"second");
  EXPECT_EQ(c->getHost(), u"otherhost");
  EXPECT_EQ(c->getPortNumber(), 7);
  EXPECT_EQ(c->isOpen(), 1);
  EXPECT_EQ(c->hasError(), 1);
}

class ExecuteQueryTest : public ::testing::Test {
 protected:
  Ref<TTestConnection> conn = TTestConnection::Create(u"db");
};

TEST_F(ExecuteQueryTest, EmptyStatementAnswersAnUnexecutedQueryAndClearsTheError) {
  conn->setError(u"Old", Text(), TDatabaseError::ERROR_STATEMENT, 0);
  const Ref<TDatabaseQuery> q = conn->executeQuery(Text());
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->conn, conn);
  EXPECT_EQ(q->resultSet, nullptr);
  EXPECT_EQ(q->isActive(), 0);
  EXPECT_EQ(q->rowIndex(), SQL_BeforeFirstRow);
  EXPECT_EQ(conn->hasError(), 0);
}

TEST_F(ExecuteQueryTest, SuccessAnswersAnExecutedQuery) {
  const Ref<TDatabaseQuery> q = conn->executeQuery(u"SELECT 1");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->isActive(), 1);
  EXPECT_EQ(conn->hasError(), 0);
}

TEST_F(ExecuteQueryTest, EachStatementReportsOnlyItsOwnFailure) {
  const Ref<TDatabaseQuery> failed = conn->executeQuery(u"FAIL 1");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->isActive(), 0);
  EXPECT_EQ(conn->hasError(), 1);
  EXPECT_EQ(conn->error()->toString(), u"(3) Test statement failed (5)  : native 5");

  conn->executeQuery(u"SELECT 1");
  EXPECT_EQ(conn->hasError(), 0);

  conn->executeQuery(u"FAIL 2");
  EXPECT_EQ(conn->hasError(), 1);
  // The error object exists by now, so the later failure carries the bare message.
  EXPECT_EQ(conn->error()->toString(), u"(3) Test statement failed : native 5");

  conn->executeQuery(Text());
  EXPECT_EQ(conn->hasError(), 0);
}

TEST_F(ExecuteQueryTest, StatementOnAClosedConnectionIsRecorded) {
  conn->close();
  const Ref<TDatabaseQuery> q = conn->executeQuery(u"SELECT 1");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->isActive(), 0);
  EXPECT_EQ(conn->hasError(), 1);
  EXPECT_EQ(conn->error()->toString(), u"(2) The connection is not open : native 0");
}

}  // namespace
}  // namespace dbframe
