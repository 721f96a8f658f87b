// The SQL text of every statement the Oracle collectors run, one text per statement, shared by
// tol's Oracle sub-collector and the Oracle collector program. Each is run as it is, without
// parameters.
//
//   db->Query(sql::DbInfo());
//   db->Query(sql::Catalogue()[13]);   // the catalogue's query 14: the buffer cache hit ratio
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::plugins::oracledb::v5::queries::sql {

// The instance's name, host name, version, status, database status and database id.
const std::string& DbInfo();
// The round-trip probe.
const std::string& ResponseTime();

// The property statements: whether the instance is an active cluster instance, whether the
// engineered storage feature is in use, whether the database sits on ASM disks (seven columns,
// compound_index first, of the first disk).
const std::string& IsRac();
const std::string& IsExadata();
const std::string& OnAsm();

// The 39 statements of the metric catalogue, in catalogue order (index 0 is query 1).
const std::vector<std::string>& Catalogue();

// The idle wait events the count of active sessions on servers before 10.0 leaves out.
const std::vector<std::string>& IdleEvents();

// Whether a query a user configured is one SELECT or WITH statement: blanks and comments may come
// first, and no ";" may stand outside quotes and comments. Errors say which rule fails; a query
// that fails is never run.
Result<void> CheckQuery(std::string_view sql);

}  // namespace zelk::plugins::oracledb::v5::queries::sql
