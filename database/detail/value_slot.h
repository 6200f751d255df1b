// Not part of the public API: refilling a result set's value slot row after row without a
// new allocation when nobody else holds the value, for the drivers' reading paths.
#pragma once

#include <memory>
#include <typeinfo>

#include "database/value.h"

namespace dbframe::detail {

// The value in slot as a Kind to fill in place. A slot's value object may be refilled only
// when nobody but the result set holds it; one that a caller or a record still shows must
// stay behind, cleared, and the slot gets a new one.
template <class Kind>
Kind* reusable(Ref<TDBType>& slot) {
  if (slot && slot.use_count() == 1) {
    const TDBType& value = *slot;
    if (typeid(value) == typeid(Kind)) return static_cast<Kind*>(slot.get());
  }
  if (slot) slot->clear();
  auto fresh = std::make_shared<Kind>();
  Kind* k = fresh.get();
  slot = std::move(fresh);
  return k;
}

}  // namespace dbframe::detail
