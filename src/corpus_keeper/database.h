// The corpus store's names for the database interface it is written against (core/database.h).
#pragma once

#include "core/database.h"

namespace vesk::corpus_keeper {

using db::Blob;
using db::classify_sqlite_error;
using db::Database;
using db::DbError;
using db::HostObject;
using db::HostRef;
using db::is_data_change;
using db::is_null;
using db::Params;
using db::Row;
using db::RowSink;
using db::SqliteDatabase;
using db::text_of;
using db::Value;

}  // namespace vesk::corpus_keeper
