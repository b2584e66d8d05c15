// The `zelk` module, on `base` alone, is the single-file store engine: typed
// tables in B-trees, one writer and any number of readers, crash-safe commits,
// repair and the integrity check. It knows nothing of chess; only `store`
// reaches it, and this header is the one its callers include.
//
// The store engine for users: open a store file with Database::builder()
// ... .create(path), then read through begin_read() and change through
// begin_write(), opening tables by definition inside the transaction.
#pragma once

#include "zelk/builder.h"
#include "zelk/database.h"
#include "zelk/error.h"
#include "zelk/multimap_table.h"
#include "zelk/read_transaction.h"
#include "zelk/table.h"
#include "zelk/table_definition.h"
#include "zelk/table_range.h"
#include "zelk/types.h"
#include "zelk/write_transaction.h"
