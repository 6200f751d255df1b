// Plain descriptions of a table and its columns, as a connection's getTableInfo fills them.
#pragma once

#include <cstdint>
#include <vector>

#include "database/types.h"

namespace dbframe {

class TDBType;

class TDBColumn {
 public:
  Text name;                  // the column's name
  int32_t dbType = 0;         // one of DBTYPE_*, 0 before it is set
  int32_t nullable = 0;       // as the driver fills it (see the driver's getTableInfo)
  Ref<TDBType> defaultValue;  // the column's default, or none

  // A column with the four fields set from the arguments.
  static Ref<TDBColumn> Create(const Text& name, int32_t dbType, int32_t nullable,
                               const Ref<TDBType>& defaultValue);
};

class TDBTable {
 public:
  Text name;                            // the table's name
  std::vector<Ref<TDBColumn>> columns;  // in table order; a place may be none until set
  Text ddl;                             // creating SQL, each statement + ";\n\n", or empty

  // Replaces columns by count empty places (a negative count gives none). Returns 0.
  int32_t SetCountColumns(int32_t count);
  // Stores col at index; an index outside the places changes nothing. Returns 0.
  int32_t SetColumn(int32_t index, const Ref<TDBColumn>& col);
};

}  // namespace dbframe
