// The list of a SQLite connection's live result sets: the connection reaches every one
// of them (to close, commit or roll back) without keeping any of them alive.
#pragma once

#include <cstddef>
#include <iterator>
#include <vector>

#include "database/types.h"

namespace dbframe {

class TDBSQLite;
class TSQLiteResultSet;

// Live result sets in the order they were added, each listed once, by identity. The list
// does not own them: a result set leaves it when it is freed or destroyed, so that a
// result set the caller has let go does not keep its connection (and file) open. It reads
// as an array of result sets (size, [], a range-for), each element held only while the
// caller keeps it.
class TSQLiteQueryList {
 public:
  class const_iterator;

  // Whether no result set is listed.
  bool empty() const { return items_.empty(); }
  // The number of listed result sets.
  std::size_t size() const { return items_.size(); }
  // The result set listed at position i (0-based), held for as long as the caller keeps
  // the answer; none when i is not below size().
  Ref<TSQLiteResultSet> operator[](std::size_t i) const;
  // Whether this very result set is listed.
  bool contains(const TSQLiteResultSet* rs) const;
  // Whether this very result set is the one listed last.
  bool isLast(const TSQLiteResultSet* rs) const { return !items_.empty() && items_.back() == rs; }
  // The listed result sets in order, each element as [] answers it. Valid while the list
  // is unchanged: to free result sets while walking, walk live().
  const_iterator begin() const;
  const_iterator end() const;

  // The listed result sets, each held for as long as the caller keeps the answer: a
  // walk over it stays valid when a step frees or drops one of them.
  std::vector<Ref<TSQLiteResultSet>> live() const;
  operator std::vector<Ref<TSQLiteResultSet>>() const { return live(); }

 private:
  friend class TDBSQLite;
  friend bool operator==(const TSQLiteQueryList& list,
                         const std::vector<Ref<TSQLiteResultSet>>& sets);
  using Items = std::vector<TSQLiteResultSet*>;
  // The listed result set rs as a Ref; none while it is being destroyed.
  static Ref<TSQLiteResultSet> hold(TSQLiteResultSet* rs);
  void add(TSQLiteResultSet* rs);
  void remove(const TSQLiteResultSet* rs);
  void clear();

  Items items_;
};

// Walks a TSQLiteQueryList; *it is the result set at its position, held by the iterator
// until it moves on.
class TSQLiteQueryList::const_iterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = Ref<TSQLiteResultSet>;
  using difference_type = std::ptrdiff_t;
  using pointer = const Ref<TSQLiteResultSet>*;
  using reference = const Ref<TSQLiteResultSet>&;

  reference operator*() const {
    held_ = hold(*at_);
    return held_;
  }
  pointer operator->() const { return &**this; }
  const_iterator& operator++() {
    ++at_;
    held_.reset();
    return *this;
  }
  const_iterator operator++(int) {
    const_iterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const const_iterator& o) const { return at_ == o.at_; }
  bool operator!=(const const_iterator& o) const { return at_ != o.at_; }

 private:
  friend class TSQLiteQueryList;
  explicit const_iterator(Items::const_iterator at) : at_(at) {}
  Items::const_iterator at_;
  mutable Ref<TSQLiteResultSet> held_;
};

inline TSQLiteQueryList::const_iterator TSQLiteQueryList::begin() const {
  return const_iterator(items_.begin());
}
inline TSQLiteQueryList::const_iterator TSQLiteQueryList::end() const {
  return const_iterator(items_.end());
}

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
