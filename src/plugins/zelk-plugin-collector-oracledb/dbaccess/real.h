// The backend of the Oracle client library (libclntsh.so), reached through its C call interface,
// which real.cc declares for itself. The library is loaded at the first connect; when it cannot be
// loaded, that connect fails with "Oracle client library not available: <the loader's text>" and
// the next one tries again, so a library installed later is found without a restart.
//
// Every statement runs in a read-only transaction of its own, so nothing a configured query holds
// can change the database.
#pragma once

#include <memory>

#include "plugins/zelk-plugin-collector-oracledb/dbaccess/dbaccess.h"

namespace zelk::plugins::oracledb::dbaccess {

std::shared_ptr<Backend> NewClientLibraryBackend();

}  // namespace zelk::plugins::oracledb::dbaccess
