/*
 * Tests the postgresql input, first its two text helpers alone and then the whole input against a
 * live server. The live test is one long sequence whose steps depend on each other: it creates a
 * database, gathers with three differently configured inputs, then stops and restarts the server
 * under the first of them. The server's own pg_stat_activity shows whether that input holds a
 * connection.
 */
#include "plugins/zelk-plugin-collector-bridge/inputs/postgresql/postgresql.h"

#include <gtest/gtest.h>

#include <set>

#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "testing/bridgepeers/peers.h"
#include "testing/bridgepeers/recorder.h"
#include "testing/support/eventually.h"

namespace zelk::plugins::bridge::inputs::postgresql {
namespace {

using testing::bridgepeers::Recorder;

TEST(PostgresqlTest, AddressAndArrayForms) {
  struct Case {
    std::string address, want;
  };
  // The quoted password holds both a space and an escaped quote, so a scan that stopped at either
  // would leave part of it in the result.
  for (const auto& c : std::vector<Case>{
           {"host=h user=u password=s3cret dbname=d", "host=h user=u dbname=d"},
           {"host=h password='a b\\' c' port=5", "host=h port=5"},
           {"host = h  sslpassword=k", "host=h"},
           {"postgres://u:s3cret@h:5432/d?sslmode=require",
            "postgres://u:<redacted>@h:5432/d?sslmode=require"},
       }) {
    EXPECT_EQ(SanitizedAddress(c.address), c.want) << c.address;
  }
  EXPECT_EQ(ArrayLiteral({}), "{}");
  EXPECT_EQ(ArrayLiteral({"a", "we'ird db", "q\"x\\"}), "{\"a\",\"we'ird db\",\"q\\\"x\\\\\"}");
}

// Only rows with xact_commit count. The bgwriter row is also tagged "postgres" and would otherwise
// put that name into each set, breaking the exact comparisons for the filtered inputs.
std::set<std::string> Databases(const Recorder& acc) {
  std::set<std::string> dbs;
  for (const auto& m : acc.Metrics()) {
    if (m.fields.contains("xact_commit")) dbs.insert(m.tags.at("db"));
  }
  return dbs;
}

// A real postgres: rows of pg_stat_database tagged db and server, the database lists bound as a
// parameter (a name with a quote selects only itself), the bgwriter row; a server stopped under
// the input fails the gathers until it is back; Stop closes the connection; an unreachable
// server fails Start.
TEST(PostgresqlTest, AgainstARealServer) {
  if (auto why = testing::bridgepeers::Postgres::Missing(); !why.empty()) GTEST_SKIP() << why;
  auto server = testing::bridgepeers::Postgres::Start();
  ASSERT_TRUE(server) << server.error().Text();
  auto& pg = **server;
  ASSERT_TRUE(pg.Psql("CREATE DATABASE \"we'ird db\""));

  Postgresql input;
  // The application name marks this input's sessions, so the counts below leave out those of psql
  // and of the other inputs.
  ASSERT_TRUE(toml::Unmarshal(
      fmt::format("address = \"{} application_name=zelk-input\"", pg.Address()), input.Settings()));
  auto acc = std::make_shared<Recorder>();
  ASSERT_TRUE(input.Start(acc));
  ASSERT_TRUE(input.Gather(*acc));
  EXPECT_TRUE(Databases(*acc).contains("postgres"));
  EXPECT_TRUE(Databases(*acc).contains("we'ird db"));
  auto m = acc->Find("postgresql");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->tags.at("server").find("password"), std::string::npos);
  EXPECT_EQ(m->fields.at("xact_commit").type_name(), "int64");
  bool bgwriter = false;
  for (const auto& x : acc->Metrics()) bgwriter |= x.fields.contains("buffers_clean");
  EXPECT_TRUE(bgwriter);
  // One session after Start and Gather means the gather reused the connection Start had opened. If
  // psql itself fails, "?" makes the comparison fail.
  EXPECT_EQ(pg.Psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                    "'zelk-input'")
                .value_or("?"),
            "1");

  // Never started: its first gather finds no connection and opens one.
  Postgresql only;
  ASSERT_TRUE(toml::Unmarshal(
      fmt::format("address = \"{}\"\noutputaddress = \"db1\"\ndatabases = [\"we'ird db\"]",
                  pg.Address()),
      only.Settings()));
  Recorder only_acc;
  ASSERT_TRUE(only.Gather(only_acc));
  EXPECT_EQ(Databases(only_acc), (std::set<std::string>{"we'ird db"}));
  EXPECT_EQ(only_acc.Find("postgresql")->tags.at("server"), "db1");

  // Listing the three standard databases leaves just the one created above.
  Postgresql ignoring;
  ASSERT_TRUE(toml::Unmarshal(fmt::format("address = \"{}\"\nignored_databases = [\"postgres\", "
                                          "\"template0\", \"template1\"]",
                                          pg.Address()),
                              ignoring.Settings()));
  Recorder ignoring_acc;
  ASSERT_TRUE(ignoring.Gather(ignoring_acc));
  EXPECT_EQ(Databases(ignoring_acc), (std::set<std::string>{"we'ird db"}));

  ASSERT_TRUE(pg.PgCtlStop());
  Recorder down;
  // The two gathers fail at different points: the first can still hold the connection from before
  // the stop, while the second has to open a new one. Each adds one error and no rows.
  EXPECT_TRUE(input.Gather(down));
  EXPECT_TRUE(input.Gather(down));
  EXPECT_EQ(down.Errors().size(), 2u);
  EXPECT_TRUE(down.Metrics().empty());
  ASSERT_TRUE(pg.Restart());
  Recorder back;
  // The same input recovers by itself, without another Start.
  ASSERT_TRUE(input.Gather(back));
  EXPECT_TRUE(back.Errors().empty()) << back.Errors()[0];
  EXPECT_TRUE(Databases(back).contains("postgres"));

  input.Stop();
  // Polled, because the server may take a moment to end the session after the client has closed
  // it.
  EXPECT_TRUE(testing::support::Eventually([&] {
    return pg.Psql(
                 "SELECT count(*) FROM pg_stat_activity WHERE application_name = "
                 "'zelk-input'")
               .value_or("?") == "0";
  }));

  // The address carries a password, so the failed Start shows that its error text leaves it out.
  // Its connect_timeout of 5 replaces the default of 10.
  Postgresql unreachable;
  ASSERT_TRUE(toml::Unmarshal(
      "address = \"host=127.0.0.1 port=1 user=postgres password=s3cret connect_timeout=5\"",
      unreachable.Settings()));
  auto failed = unreachable.Start(acc);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text().find("s3cret"), std::string::npos) << failed.error().Text();
}

}  // namespace
}  // namespace zelk::plugins::bridge::inputs::postgresql
