// zelk-plugin-collector-oracledb: the Oracle database collector, a plugin of API v1 named
// "oracledb".
#include "plugins/zelk-plugin-collector-oracledb/entry.h"
#include "plugins/zelk-plugin-collector-oracledb/oracledb/oracledb.h"

int main(int argc, char** argv) {
  return zelk::plugins::oracledb::Run(argc, argv, zelk::plugins::oracledb::oracledb::kCollectWait);
}
