// Not part of the public API: refilling a result set's value slot row after row without a
// new allocation when nobody else holds the value, for the drivers' reading paths.
#pragma once

#include <memory>
#include <typeinfo>

#include "database/value.h"

namespace dbframe::detail {

// A new value of Kind in slot, the one there cleared for whoever still holds it.
template <class Kind>
Kind* renewed(Ref<TDBType>& slot) {
  if (slot) slot->clear();
  auto fresh = std::make_shared<Kind>();
  Kind* k = fresh.get();
  slot = std::move(fresh);
  return k;
}

// The value in slot as a Kind to fill in place. A slot's value object may be refilled only
// when nobody but the result set holds it; one that a caller or a record still shows must
// stay behind, cleared, and the slot gets a new one. The check is all a row pays: the
// making of a new value stays out of line.
template <class Kind>
inline Kind* reusable(Ref<TDBType>& slot) {
  TDBType* held = slot.get();
  if (held != nullptr && slot.use_count() == 1 && typeid(*held) == typeid(Kind)) {
    return static_cast<Kind*>(held);
  }
  return renewed<Kind>(slot);
}

}  // namespace dbframe::detail
