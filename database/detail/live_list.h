// Not part of the public API: a server driver's list of the live result sets of one
// connection, which does not own them, so that one the caller let go leaves by itself.
#pragma once

#include <algorithm>
#include <memory>
#include <vector>

#include "database/types.h"

namespace dbframe::detail {

// Lists item unless this very object is listed already.
template <class ResultSet>
void listLive(std::vector<ResultSet*>& list, const Ref<ResultSet>& item) {
  if (item && std::find(list.begin(), list.end(), item.get()) == list.end()) {
    list.push_back(item.get());
  }
}

// Removes this very object from the list, if listed.
template <class ResultSet>
void unlistLive(std::vector<ResultSet*>& list, const ResultSet* item) {
  auto it = std::find(list.begin(), list.end(), item);
  if (it != list.end()) list.erase(it);
}

// Frees every listed result set and empties the list. Each free() takes its result set off
// the list, so the walk holds them apart; one whose last holder is already destroying it
// leaves the list by itself.
template <class ResultSet>
void freeLive(std::vector<ResultSet*>& list) {
  std::vector<Ref<ResultSet>> live;
  live.reserve(list.size());
  for (ResultSet* q : list) {
    if (Ref<ResultSet> held = std::static_pointer_cast<ResultSet>(q->weak_from_this().lock())) {
      live.push_back(std::move(held));
    }
  }
  for (const Ref<ResultSet>& q : live)
    q->free();
  list.clear();
}

}  // namespace dbframe::detail
