// Every value kind of dbframe: the base TDBType, the scalar kinds, the binary value,
// the calendar kinds with dbMktime and dbStrftime, and the DBTYPE_* codes.
#pragma once

#include "database/blob.h"
#include "database/dates.h"
#include "database/value.h"
