// A shared-suite test with a typed session on the driver's connection.
#pragma once

#include <optional>

#include "database/session.h"
#include "support/drivers.h"

namespace dbframe::testing {

class SessionDriverTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    if (db) session.emplace(db);
  }
  // The session goes before the connection the base class closes.
  void TearDown() override {
    session.reset();
    DriverTest::TearDown();
  }

  Session& s() { return *session; }

  std::optional<Session> session;
};

}  // namespace dbframe::testing
