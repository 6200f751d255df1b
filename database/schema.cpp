// Filling the table and column descriptions.
#include "database/schema.h"

namespace dbframe {

// The default is shared with the caller, not copied, so clearing that value elsewhere empties it
// here too.
Ref<TDBColumn> TDBColumn::Create(const Text& name, int32_t dbType, int32_t nullable,
                                 const Ref<TDBType>& defaultValue) {
  auto c = std::make_shared<TDBColumn>();
  c->name = name;
  c->dbType = dbType;
  c->nullable = nullable;
  c->defaultValue = defaultValue;
  return c;
}

int32_t TDBTable::SetCountColumns(int32_t count) {
  // Must run before SetColumn: assign also discards columns already stored, even when the count is
  // unchanged.
  columns.assign(count > 0 ? static_cast<std::size_t>(count) : 0, nullptr);
  return 0;
}

int32_t TDBTable::SetColumn(int32_t index, const Ref<TDBColumn>& col) {
  // After SetCountColumns(3), indexes 0 to 2 store; 3 is dropped, still returning 0.
  if (index >= 0 && static_cast<std::size_t>(index) < columns.size()) {
    columns[static_cast<std::size_t>(index)] = col;
  }
  return 0;
}

}  // namespace dbframe
