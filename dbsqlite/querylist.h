// The list of a SQLite connection's live result sets: the connection reaches every one
// of them (to close, commit or roll back) without keeping any of them alive.
#pragma once

#include <cstddef>
#include <vector>

#include "database/types.h"

namespace dbframe {

class TDBSQLite;
class TSQLiteResultSet;

// Live result sets in the order they were added, each listed once, by identity. The list
// does not own them: a result set leaves it when it is freed or destroyed, so that a
// result set the caller has let go does not keep its connection (and file) open.
class TSQLiteQueryList {
 public:
  using const_iterator = std::vector<TSQLiteResultSet*>::const_iterator;

  // Whether no result set is listed.
  bool empty() const { return items_.empty(); }
  // The number of listed result sets.
  std::size_t size() const { return items_.size(); }
  // Whether this very result set is listed.
  bool contains(const TSQLiteResultSet* rs) const;
  // Whether this very result set is the one listed last.
  bool isLast(const TSQLiteResultSet* rs) const { return !items_.empty() && items_.back() == rs; }
  // The listed result sets as plain pointers, valid while each stays listed.
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  // The listed result sets, each held for as long as the caller keeps the answer: a
  // walk over it stays valid when a step frees or drops one of them.
  std::vector<Ref<TSQLiteResultSet>> live() const;
  operator std::vector<Ref<TSQLiteResultSet>>() const { return live(); }

 private:
  friend class TDBSQLite;
  void add(TSQLiteResultSet* rs);
  void remove(const TSQLiteResultSet* rs);
  void clear();

  std::vector<TSQLiteResultSet*> items_;
};

// Whether the list holds exactly these result sets, in this order.
bool operator==(const TSQLiteQueryList& list, const std::vector<Ref<TSQLiteResultSet>>& sets);
inline bool operator==(const std::vector<Ref<TSQLiteResultSet>>& sets,
                       const TSQLiteQueryList& list) {
  return list == sets;
}
inline bool operator!=(const TSQLiteQueryList& list,
                       const std::vector<Ref<TSQLiteResultSet>>& sets) {
  return !(list == sets);
}
inline bool operator!=(const std::vector<Ref<TSQLiteResultSet>>& sets,
                       const TSQLiteQueryList& list) {
  return !(list == sets);
}

}  // namespace dbframe
