// dbframe's driver-independent interface: connections and the loader chain, errors,
// queries and their rows, the result-set contract for drivers, records, schema
// descriptions, text conversion, connection options and URLs, the transaction guard and
// (through dbtypes.h) every value kind.
#pragma once

#include "database/bulk.h"
#include "database/connect.h"
#include "database/connection.h"
#include "database/dbtypes.h"
#include "database/error.h"
#include "database/options.h"
#include "database/query.h"
#include "database/record.h"
#include "database/resultset.h"
#include "database/schema.h"
#include "database/textconv.h"
#include "database/transaction.h"
#include "database/types.h"
#include "database/url.h"
#include "database/version.h"
