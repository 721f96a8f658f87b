#include "mgmt/rest/server/v2/write.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "mgmt/rest/server/v2/task_record.h"
#include "pkg/log/log.h"
#include "testing/resthttp/resthttp.h"

namespace zelk::mgmt::rest::server::v2 {
namespace {

using testing::resthttp::ResponseRecorder;

TEST(WriteTest, NoBodyGivesStatusAndBothHeadersOnly) {
  ResponseRecorder rec;
  rec.Headers().Set("Content-Type", "text/plain");
  Write(204, rec);
  EXPECT_EQ(rec.Code(), 204);
  EXPECT_EQ(rec.SentHeaders().Values("Content-Type"),
            (std::vector<std::string_view>{"application/json; version=2; charset=utf-8"}));
  EXPECT_EQ(rec.SentHeaders().Get("Version"), "beta");
  EXPECT_EQ(rec.Body(), "");
}

TEST(WriteTest, BodyIsIndentedUnescapedAndEndsInLineFeed) {
  ResponseRecorder rec;
  Write(201, Error{.ErrorMessage = "a & b <c>", .Fields = {{"k", "v"}}}, rec);
  EXPECT_EQ(rec.Code(), 201);
  EXPECT_EQ(rec.SentHeaders().Get("Version"), "beta");
  EXPECT_EQ(rec.Body(),
            "{\n  \"message\": \"a & b <c>\",\n  \"fields\": {\n    \"k\": \"v\"\n  }\n}\n");
}

TEST(WriteTest, RawJsonInsideTheBodyIsIndentedToo) {
  Task task;
  task.ID = "t";
  task.Workflow = R"({"collect":{"metrics":{"/a":{}}}})";
  ResponseRecorder rec;
  Write(200, task, rec);
  EXPECT_NE(rec.Body().find("  \"workflow\": {\n    \"collect\": {\n      \"metrics\": {\n"
                            "        \"/a\": {}\n      }\n    }\n  }"),
            std::string::npos)
      << rec.Body();
}

TEST(WriteTest, AnEarlierStatusWinsAndPlainValuesAreWritten) {
  ResponseRecorder rec;
  rec.WriteHeader(409);
  Write(200, std::vector<std::string>{"x"}, rec);
  EXPECT_EQ(rec.Code(), 409);
  EXPECT_EQ(rec.Body(), "[\n  \"x\"\n]\n");
}

TEST(WriteTest, UnauthErrorAndEmptyFieldsShape) {
  ResponseRecorder rec;
  Write(401, UnauthError{.Code = 401, .Message = "no"}, rec);
  EXPECT_EQ(rec.Body(), "{\n  \"code\": 401,\n  \"message\": \"no\"\n}\n");
  ResponseRecorder empty;
  Write(500, Error{}, empty);
  EXPECT_EQ(empty.Body(), "{\n  \"message\": \"\",\n  \"fields\": {}\n}\n");
}

TEST(WriteTest, AFailedWriteIsLogged) {
  auto sink = pkg::log::CaptureForTest();
  ResponseRecorder rec;
  rec.FailWrites(zelk::Error("write: broken pipe"));
  Write(200, Error{}, rec);
  auto records = sink->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, pkg::log::Level::kError);
  EXPECT_EQ(pkg::value::Sprint(records[0].fields.at("_module")), "_mgmt-rest-v2");
  EXPECT_EQ(pkg::value::Sprint(records[0].fields.at("error")), "write: broken pipe");
}

TEST(FromZelkErrorTest, FullTextAndPlainFields) {
  auto e = core::serror::New(zelk::Error("plugin not found"),
                             core::serror::Fields{{"plugin-name", "x"}, {"plugin-version", 2}});
  Error body = FromZelkError(*e);
  EXPECT_EQ(body.ErrorMessage, "plugin not found, details: map[plugin-name:x plugin-version:2]");
  EXPECT_EQ(body.Fields,
            (std::map<std::string, std::string>{{"plugin-name", "x"}, {"plugin-version", "2"}}));
}

TEST(FromZelkErrorsTest, NumbersErrorsAndTheirFields) {
  core::serror::ZelkErrors errs = {
      core::serror::New(zelk::Error("a")),
      core::serror::New(zelk::Error("b"), core::serror::Fields{{"task-id", "t1"}}),
  };
  Error body = FromZelkErrors(errs);
  EXPECT_EQ(body.ErrorMessage, "error 0: a error 1: b, details: map[task-id:t1] ");
  EXPECT_EQ(body.Fields, (std::map<std::string, std::string>{{"task-id_err_1", "t1"}}));

  Error none = FromZelkErrors({});
  EXPECT_EQ(none.ErrorMessage, "");
  EXPECT_TRUE(none.Fields.empty());
}

}  // namespace
}  // namespace zelk::mgmt::rest::server::v2
