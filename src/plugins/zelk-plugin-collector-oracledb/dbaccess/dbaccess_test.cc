#include "plugins/zelk-plugin-collector-oracledb/dbaccess/dbaccess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/oracledb/fake.h"

namespace zelk::plugins::oracledb::dbaccess {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::zelk::testing::oracledb::Failing;
using ::zelk::testing::oracledb::FakeOracle;
using ::zelk::testing::oracledb::Table;

TEST(DbAccessConnString, BothFormsAreRead) {
  auto url = ParseConnString("oracle://zelk:s%40cr%3At@db1.example:1530/ORCL?ssl=true&wallet=/w");
  ASSERT_TRUE(url) << url.error().Text();
  EXPECT_EQ(url->user, "zelk");
  EXPECT_EQ(url->password, "s@cr:t");
  EXPECT_EQ(url->Address(), "db1.example:1530/ORCL");
  EXPECT_EQ(url->options.at("ssl"), "true");
  EXPECT_EQ(url->options.at("wallet"), "/w");

  auto slash = ParseConnString("system/pa/ss@[::1]/XEPDB1");
  ASSERT_TRUE(slash) << slash.error().Text();
  EXPECT_EQ(slash->user, "system");
  EXPECT_EQ(slash->password, "pa/ss");
  EXPECT_EQ(slash->Address(), "[::1]:1521/XEPDB1");
}

TEST(DbAccessConnString, BadStringsFailWithoutQuotingThePassword) {
  const char* bad[] = {
      "oracle://zelk:hunter2@db1:1521",            // no service
      "oracle://zelk:hunter2@db1:99999/ORCL",      // port
      "oracle://zelk:hunter2@db1/ORCL?tls=1",      // unknown option
      "oracle://zelk:hunter2@db1/ORCL?ssl=maybe",  // option value
      "oracle://:hunter2@db1/ORCL",                // no user
      "oracle://zelk:hun%zzter2@db1/ORCL",         // escape
      "zelk/hunter2",                              // no address
      "zelk/hunter2@/ORCL",                        // no host
      "postgres://zelk:hunter2@db1/ORCL",          // scheme
  };
  for (const char* conn : bad) {
    auto r = ParseConnString(conn);
    ASSERT_FALSE(r) << conn;
    EXPECT_THAT(r.error().Text(), HasSubstr("invalid connection string")) << conn;
    EXPECT_THAT(r.error().Text(), Not(HasSubstr("hunter2"))) << conn;
  }
}

TEST(DbAccessConnString, MaskPasswordOfEitherForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"oracle://zelk:hunter2@db1:1521/ORCL?ssl=true",
       "oracle://zelk:<redacted>@db1:1521/ORCL?ssl=true"},
      {"oracle://zelk:hun@ter2@db1/ORCL", "oracle://zelk:<redacted>@db1/ORCL"},
      {"zelk/hunter2@db1:1521/ORCL", "zelk/<redacted>@db1:1521/ORCL"},
      {"zelk/hun/t@r2@db1/ORCL", "zelk/<redacted>@db1/ORCL"},
      {"zelk@db1/ORCL", "zelk@db1/ORCL"},
      {"db1:1521/ORCL", "db1:1521/ORCL"},
      {"other://u:hunter2@db1/x", "other://u:<redacted>@db1/x"},
      {"zelk/hunter2@db1", "<redacted>@db1"},
      {"oracle://zelk:@db1/ORCL", "oracle://zelk:<redacted>@db1/ORCL"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MaskPassword(in), want) << in;
}

class DbAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = FakeOracle::New();
    previous_ = SetBackend(fake_);
    FakeOracle::Database db;
    db.answers["select a, b, c from t"] =
        Table({"A", "B", "C"}, {{int64_t{1}, 2.5, std::string("x")},
                                {std::string("12.5"), int64_t{7}, 3.0},
                                {Cell{}, 1.0, std::string("z")}});
    db.answers["bad"] = Failing("ORA-00900: invalid SQL statement");
    fake_->SetDatabase(kAddress, db);
  }
  void TearDown() override { SetBackend(previous_); }

  static constexpr char kAddress[] = "127.0.0.1:1521/ORCL";
  static constexpr char kConn[] = "oracle://u:p@127.0.0.1:1521/ORCL";
  std::shared_ptr<FakeOracle> fake_;
  std::shared_ptr<Backend> previous_;
};

TEST_F(DbAccessTest, ScansEachDestinationKind) {
  auto db = DB::Open(kConn);
  ASSERT_TRUE(db) << db.error().Text();
  auto rows = (*db)->Query("select a, b, c from t");
  ASSERT_TRUE(rows) << rows.error().Text();
  EXPECT_EQ(rows->Columns(), (std::vector<std::string>{"A", "B", "C"}));

  ASSERT_TRUE(rows->Next());
  std::vector<Dest> d{0.0, std::string(), std::string()};
  ASSERT_TRUE(rows->Scan(d));
  EXPECT_EQ(std::get<double>(d[0]), 1.0);
  EXPECT_EQ(std::get<std::string>(d[1]), "2.5");
  EXPECT_EQ(std::get<std::string>(d[2]), "x");

  ASSERT_TRUE(rows->Next());
  std::vector<Dest> e{0.0, int64_t{0}, std::string()};
  ASSERT_TRUE(rows->Scan(e));
  EXPECT_EQ(std::get<double>(e[0]), 12.5);
  EXPECT_EQ(std::get<int64_t>(e[1]), 7);
  EXPECT_EQ(std::get<std::string>(e[2]), "3");
  // A count that differs fails the row.
  std::vector<Dest> two{0.0, 0.0};
  auto wrong = rows->Scan(two);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "scan: 2 destinations for 3 columns");

  ASSERT_TRUE(rows->Next());
  std::vector<Dest> f{0.0, 0.0, std::string()};
  auto null = rows->Scan(f);
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Text(), "scan: column 0 (A): NULL cannot be read into a number");
  std::vector<Dest> g{std::string(), 0.0, std::string()};
  EXPECT_FALSE(rows->Scan(g));

  EXPECT_FALSE(rows->Next());
  EXPECT_FALSE(rows->Err());
  auto after = rows->Scan(f);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "scan: no current row");
}

TEST(DbAccessConvertCell, Table) {
  struct Case {
    Cell cell;
    Dest dest;
    bool ok;
    Dest want;
  };
  const Case cases[] = {
      {Cell{std::string("1e3")}, 0.0, true, 1000.0},
      {Cell{std::string("12 ")}, 0.0, false, 0.0},
      {Cell{std::string("")}, 0.0, false, 0.0},
      {Cell{std::string("42")}, int64_t{0}, true, int64_t{42}},
      {Cell{std::string("4.2")}, int64_t{0}, false, int64_t{0}},
      {Cell{3.0}, int64_t{0}, true, int64_t{3}},
      {Cell{3.5}, int64_t{0}, false, int64_t{0}},
      {Cell{0.1}, std::string(), true, std::string("0.1")},
      {Cell{int64_t{-5}}, std::string(), true, std::string("-5")},
      {Cell{}, int64_t{0}, false, int64_t{0}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Dest d = cases[i].dest;
    EXPECT_EQ(ConvertCell(cases[i].cell, d).has_value(), cases[i].ok) << i;
    if (cases[i].ok) {
      EXPECT_EQ(d, cases[i].want) << i;
    }
  }
}

TEST_F(DbAccessTest, FailuresAndClosing) {
  auto db = DB::Open(kConn);
  ASSERT_TRUE(db);
  auto bad = (*db)->Query("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "ORA-00900: invalid SQL statement");
  EXPECT_TRUE((*db)->Ping());

  // Closing the handle ends the result still open on it.
  auto rows = (*db)->Query("select a, b, c from t");
  ASSERT_TRUE(rows);
  EXPECT_EQ(fake_->OpenSessions(), 1u);
  (*db)->Close();
  EXPECT_EQ(fake_->OpenSessions(), 0u);
  EXPECT_FALSE(rows->Next());
  ASSERT_TRUE(rows->Err());
  EXPECT_EQ(rows->Err()->Text(), "database is closed");
  EXPECT_EQ((*db)->Ping().error().Text(), "database is closed");
  EXPECT_EQ((*db)->Query("select a, b, c from t").error().Text(), "database is closed");
  (*db)->Close();

  // Dropping a handle closes it too.
  { auto other = DB::Open(kConn); }
  EXPECT_EQ(fake_->OpenSessions(), 0u);

  auto nowhere = DB::Open("oracle://u:p@127.0.0.1:1521/NONE");
  ASSERT_FALSE(nowhere);
  EXPECT_THAT(nowhere.error().Text(), HasSubstr("no database at 127.0.0.1:1521/NONE"));
}

TEST_F(DbAccessTest, RestartedServerFailsThePingOfOlderSessions) {
  auto db = DB::Open(kConn);
  ASSERT_TRUE(db);
  fake_->Restart(kAddress);
  EXPECT_FALSE((*db)->Ping());
  auto fresh = DB::Open(kConn);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE((*fresh)->Ping());
}

TEST_F(DbAccessTest, ThreadsShareAHandle) {
  auto db = DB::Open(kConn);
  ASSERT_TRUE(db);
  std::vector<std::jthread> threads;
  std::atomic<int> scanned{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        auto rows = (*db)->Query("select a, b, c from t");
        if (!rows) continue;
        std::vector<Dest> d{std::string(), std::string(), std::string()};
        while (rows->Next()) {
          if (rows->Scan(d)) ++scanned;
        }
      }
    });
  }
  threads.clear();
  EXPECT_EQ(scanned.load(), 4 * 50 * 2);
}

// Here no client library is installed: every open fails with the loader's text, and the next open
// tries again instead of remembering the failure.
TEST(DbAccessClientLibrary, AbsentLibraryFailsEveryOpen) {
  for (int i = 0; i < 2; ++i) {
    auto db = DB::Open("oracle://zelk:hunter2@127.0.0.1:1521/ORCL");
    ASSERT_FALSE(db);
    EXPECT_THAT(db.error().Text(), HasSubstr("Oracle client library not available: "));
    EXPECT_THAT(db.error().Text(), HasSubstr("libclntsh.so"));
    EXPECT_THAT(db.error().Text(), Not(HasSubstr("hunter2")));
  }
}

}  // namespace
}  // namespace zelk::plugins::oracledb::dbaccess
