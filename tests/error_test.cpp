// Tests of the error object and the connection's error bookkeeping: the message forms of
// the first and later failures, the linked and unlinked objects, and clearing.
#include <gtest/gtest.h>

#include "database/database.h"
#include "support/temp_dir.h"
#include "support/test_driver.h"

namespace dbframe {
namespace {

using testing::narrow;
using testing::TTestConnection;

// Shows up as the leading (3) in the toString() texts expected below.
constexpr int32_t kStatement = TDatabaseError::ERROR_STATEMENT;

// gtest builds a new fixture object for each TEST_F, so each test starts with a connection that
// has no error object yet. That matters because whichever of error() and setError() runs first
// creates the object, and this decides both its link to the connection and the form of its first
// message.
class ErrorTest : public ::testing::Test {
 protected:
  Ref<TTestConnection> conn = TTestConnection::Create(Text());
};

TEST_F(ErrorTest, NewConnectionHasAnEmptyUnlinkedErrorObject) {
  EXPECT_EQ(conn->hasError(), 0);
  const Ref<TDatabaseError> e = conn->error();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->isSet(), 0);
  EXPECT_EQ(e->errorType, TDatabaseError::ERROR_NONE);
  EXPECT_EQ(e->errorValue, 0);
  EXPECT_EQ(e->db.lock(), nullptr);
  // The layout is the type in brackets, a space, the message, " : " and the native text. With
  // message and native text both empty, the two separators meet and leave two spaces before the
  // colon.
  EXPECT_EQ(e->toString(), u"(0)  : ");
  // The object made by error() is the connection's one error object from then on.
  EXPECT_EQ(conn->error(), e);
}

TEST_F(ErrorTest, FirstFailureIsLinkedAndCarriesTheNativeCode) {
  // No error object exists yet, so this call takes the creating path: the object gets its link,
  // and the nonzero code 5 is appended to the message as " (5) ".
  conn->setError(u"Boom", Text(), kStatement, 5);
  EXPECT_EQ(conn->hasError(), 1);
  const Ref<TDatabaseError> e = conn->error();
  EXPECT_EQ(e->db.lock(), conn);
  EXPECT_EQ(e->error, u"Boom (5) ");
  EXPECT_EQ(e->errorType, kStatement);
  EXPECT_EQ(e->errorValue, 5);
  EXPECT_EQ(e->nativeError(), u"native 5");
  // The suffix's own trailing space and the separator make two spaces before the colon.
  EXPECT_EQ(e->toString(), u"(3) Boom (5)  : native 5");
}

TEST_F(ErrorTest, LaterFailuresUpdateInPlaceWithTheBareMessage) {
  conn->setError(u"First", u"detail", kStatement, 5);
  // Held across the later calls, so that the checks below see the same object change rather than a
  // replacement.
  const Ref<TDatabaseError> e = conn->error();
  EXPECT_EQ(e->error, u"First : detail (5) ");

  conn->setError(u"Second", Text(), TDatabaseError::ERROR_CONNECTION, 6);
  EXPECT_EQ(conn->error(), e);
  EXPECT_EQ(e->error, u"Second");
  EXPECT_EQ(e->errorType, TDatabaseError::ERROR_CONNECTION);
  EXPECT_EQ(e->errorValue, 6);
  EXPECT_EQ(e->toString(), u"(2) Second : native 6");

  // A code of 0 still yields native text here, because the object is linked and the connection is
  // asked about whatever errorValue holds.
  conn->setError(u"Third", u"more", kStatement, 0);
  EXPECT_EQ(e->error, u"Third : more");
  EXPECT_EQ(e->toString(), u"(3) Third : more : native 0");
}

TEST_F(ErrorTest, FailureAfterErrorCallIsUnlinkedForTheRestOfTheConnection) {
  // Called only for its side effect: it creates the object without a link, so the setError() that
  // follows merely updates it and has no connection to ask for native text.
  conn->error();
  conn->setError(u"Boom", Text(), kStatement, 5);
  const Ref<TDatabaseError> e = conn->error();
  EXPECT_EQ(e->error, u"Boom");
  EXPECT_EQ(e->errorValue, 5);
  EXPECT_EQ(e->nativeError(), u"");
  EXPECT_EQ(e->toString(), u"(3) Boom : ");

  // Resetting empties the object but does not link it, so the next failure still ends with an
  // empty native part.
  conn->resetError();
  conn->setError(u"Again", u"detail", kStatement, 1);
  EXPECT_EQ(e->toString(), u"(3) Again : detail : ");
}

TEST_F(ErrorTest, ResetErrorEmptiesTheObjectAndKeepsItsLink) {
  conn->setError(u"Boom", u"detail", kStatement, 5);
  const Ref<TDatabaseError> e = conn->error();
  EXPECT_EQ(conn->resetError(), 0);
  EXPECT_EQ(conn->hasError(), 0);
  EXPECT_EQ(conn->error(), e);
  EXPECT_EQ(e->error, u"");
  EXPECT_EQ(e->errorType, 0);
  EXPECT_EQ(e->errorValue, 0);
  EXPECT_EQ(e->db.lock(), conn);
  // "native 0" rather than nothing after the colon shows that the link survived the reset.
  EXPECT_EQ(e->toString(), u"(0)  : native 0");

  // Recorded after a reset: the update path, so no suffix, but still explained.
  conn->setError(u"Later", Text(), kStatement, 5);
  EXPECT_EQ(conn->hasError(), 1);
  EXPECT_EQ(e->toString(), u"(3) Later : native 5");
}

TEST_F(ErrorTest, ResetErrorWithoutAnErrorObjectMakesNone) {
  EXPECT_EQ(conn->resetError(), 0);
  // Had resetError made the object, it would be unlinked and the next failure bare.
  conn->setError(u"Boom", Text(), kStatement, 7);
  EXPECT_EQ(conn->error()->error, u"Boom (7) ");
}

TEST(ErrorCreateTest, MessageForms) {
  const Ref<TTestConnection> conn = TTestConnection::Create(Text());
  struct Case {
    const char16_t* error;
    const char16_t* append;
    int32_t code;
    const char16_t* message;
  };
  // An empty detail drops the " : " before it, while an empty message does not. A code other than
  // 0, negative ones included, adds the suffix: "E", "D" and -7 give "E : D (-7) ".
  const Case cases[] = {
      {u"E", u"", 0, u"E"},           {u"E", u"D", 0, u"E : D"},        {u"E", u"", 5, u"E (5) "},
      {u"E", u"D", 1, u"E : D (1) "}, {u"E", u"D", -7, u"E : D (-7) "}, {u"", u"", 0, u""},
      {u"", u"D", 0, u" : D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.message));
    const Ref<TDatabaseError> e = TDatabaseError::Create(conn, c.error, c.append, 4, c.code);
    EXPECT_EQ(e->error, c.message);
    EXPECT_EQ(e->errorType, 4);
    EXPECT_EQ(e->errorValue, c.code);
    // isSet() follows the message alone: the row with two empty texts has type 4 and still counts
    // as not set.
    EXPECT_EQ(e->isSet(), c.message[0] != 0 ? 1 : 0);
    EXPECT_EQ(e->db.lock(), conn);

    // The update path builds the same message without the code.
    const Ref<TTestConnection> other = TTestConnection::Create(Text());
    // Creates the object first, which forces the following setError() onto the update path.
    other->error();
    other->setError(c.error, c.append, 4, c.code);
    // Create() with code 0 adds no suffix, so it supplies the expected bare text: for "E", "D" and
    // -7 both sides are "E : D".
    EXPECT_EQ(other->error()->error,
              TDatabaseError::Create(nullptr, c.error, c.append, 4, 0)->error);
  }
}

TEST(ErrorCreateTest, UnlinkedObjectHasNoNativeText) {
  const Ref<TDatabaseError> e = TDatabaseError::Create(nullptr, u"E", Text(), 3, 5);
  EXPECT_EQ(e->nativeError(), u"");
  // The code suffix is part of the stored message and needs no connection; only the text after the
  // last colon does.
  EXPECT_EQ(e->toString(), u"(3) E (5)  : ");
}

TEST_F(ErrorTest, ChainingTheCurrentMessageIntoTheNextOne) {
  // A driver passes the stored message itself as the detail of its own failure.
  conn->setError(u"Inner", Text(), kStatement, 5);
  // The detail is the text held by the object that this call updates, so the new message has to be
  // put together before the old one is overwritten. The inner "(5) " stays as plain text, although
  // errorValue becomes 0.
  conn->setError(u"Outer", conn->error()->error, TDatabaseError::ERROR_TRANSACTION, 0);
  EXPECT_EQ(conn->error()->error, u"Outer : Inner (5) ");
  EXPECT_EQ(conn->error()->errorType, TDatabaseError::ERROR_TRANSACTION);
  EXPECT_EQ(conn->error()->errorValue, 0);
}

TEST_F(ErrorTest, FreeReleasesTheErrorObject) {
  conn->setError(u"Boom", Text(), kStatement, 5);
  const Ref<TDatabaseError> old = conn->error();
  EXPECT_EQ(conn->free(), 0);
  EXPECT_EQ(conn->hasError(), 0);
  // Holding the old object keeps its address from being reused, so unequal pointers really mean a
  // new object.
  EXPECT_NE(conn->error(), old);
  EXPECT_EQ(old->error, u"Boom (5) ");
}

// The error object refers to its connection weakly; an owning reference would form a cycle with
// the connection, which holds the error object. Once the connection is gone, native text is empty,
// just as for an object that was never linked.
TEST(ErrorLifetimeTest, ErrorObjectDoesNotKeepItsConnectionAlive) {
  Ref<TTestConnection> conn = TTestConnection::Create(Text());
  conn->setError(u"Boom", Text(), kStatement, 5);
  const Ref<TDatabaseError> e = conn->error();
  const std::weak_ptr<TTestConnection> watch = conn;
  conn.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(e->nativeError(), u"");
  EXPECT_EQ(e->toString(), u"(3) Boom (5)  : ");
}

}  // namespace
}  // namespace dbframe
