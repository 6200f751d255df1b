// A result set that talks to no database: the base's bookkeeping with the driver's
// operations stubbed out, for tests of the result-set base itself.
#pragma once

#include <memory>

#include "database/record.h"
#include "database/resultset.h"

namespace dbframe::testing {

class FakeResultSet : public TQueryResultSet {
 public:
  // Made as a driver makes its result sets: initialised, with an empty record.
  static Ref<FakeResultSet> Create(const Ref<TDBConnection>& db, const Text& sql) {
    auto rs = std::make_shared<FakeResultSet>();
    rs->Init(db, sql);
    rs->rec = TQueryRecord::Create();
    return rs;
  }

  int32_t executeQuery(const Text&) override { return 0; }
  int32_t prepare(const Text&) override { return 0; }
  int32_t execute() override { return 0; }
  int32_t firstRow() override { return 0; }
  int32_t nextRow() override { return 0; }
  int64_t lastInsertedId() override { return 0; }
  int32_t rowsAffected() override { return -1; }
};

}  // namespace dbframe::testing
