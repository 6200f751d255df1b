// The non-owning list of a SQLite connection's live result sets.
#include "dbsqlite/querylist.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "dbsqlite/resultset.h"

namespace dbframe {

bool TSQLiteQueryList::contains(const TSQLiteResultSet* rs) const {
  return std::find(items_.begin(), items_.end(), rs) != items_.end();
}

void TSQLiteQueryList::add(TSQLiteResultSet* rs) {
  // Each result set remembers whether it is listed: a statement prepared and dropped
  // asks this several times, and the answer costs no search.
  if (rs == nullptr || rs->listed_) return;
  items_.push_back(rs);
  rs->listed_ = true;
}

void TSQLiteQueryList::remove(const TSQLiteResultSet* rs) {
  // A result set in no list is in none to search; one listed in another connection's
  // list stays listed there.
  if (rs == nullptr || !rs->listed_) return;
  // The result set leaving is usually the one made last (a statement run and dropped
  // while older prepared ones stay): search from the end.
  if (!items_.empty() && items_.back() == rs) {
    items_.pop_back();
    rs->listed_ = false;
    return;
  }
  const auto it = std::find(items_.rbegin(), items_.rend(), rs);
  if (it == items_.rend()) return;
  items_.erase(std::next(it).base());
  rs->listed_ = false;
}

void TSQLiteQueryList::clear() {
  for (TSQLiteResultSet* rs : items_)
    rs->listed_ = false;
  items_.clear();
}

Ref<TSQLiteResultSet> TSQLiteQueryList::hold(TSQLiteResultSet* rs) {
  // Every listed result set is owned by a Ref (its factory makes it so) and leaves the
  // list before its destruction goes any further than its first statement.
  return std::static_pointer_cast<TSQLiteResultSet>(rs->weak_from_this().lock());
}

Ref<TSQLiteResultSet> TSQLiteQueryList::operator[](std::size_t i) const {
  return i < items_.size() ? hold(items_[i]) : nullptr;
}

std::vector<Ref<TSQLiteResultSet>> TSQLiteQueryList::live() const {
  std::vector<Ref<TSQLiteResultSet>> sets;
  sets.reserve(items_.size());
  for (TSQLiteResultSet* rs : items_) {
    if (Ref<TSQLiteResultSet> held = hold(rs)) sets.push_back(std::move(held));
  }
  return sets;
}

bool operator==(const TSQLiteQueryList& list, const std::vector<Ref<TSQLiteResultSet>>& sets) {
  return std::equal(
      list.items_.begin(), list.items_.end(), sets.begin(), sets.end(),
      [](const TSQLiteResultSet* a, const Ref<TSQLiteResultSet>& b) { return a == b.get(); });
}

}  // namespace dbframe
