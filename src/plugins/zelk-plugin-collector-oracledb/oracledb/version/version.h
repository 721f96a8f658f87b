// The Oracle collector program's dotted database versions: the one version type both Oracle
// collectors share, by the name the program reads it with.
//
//   auto v = version::NewOracleDbVersion("11.2.0.4.0");
//   v->GE(*version::NewOracleDbVersion("11.1"));   // true
#pragma once

#include "plugins/zelk-plugin-collector-oracledb/v5/version/version.h"

namespace zelk::plugins::oracledb::oracledb::version {

using ::zelk::plugins::oracledb::v5::version::NewOracleDbVersion;
using ::zelk::plugins::oracledb::v5::version::OracleDbVersion;

}  // namespace zelk::plugins::oracledb::oracledb::version
