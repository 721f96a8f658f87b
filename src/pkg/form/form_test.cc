#include "pkg/form/form.h"

#include <gtest/gtest.h>

namespace zelk::pkg::form {
namespace {

struct Status {
  std::string version = "Not Found";
  double load = 0;
  int64_t total = 0;
  int64_t open = 0;
};

const Record<Status>& StatusForm() {
  static const auto* r = new Record<Status>(Record<Status>()
                                                .Field("ServerVersion", &Status::version)
                                                .Field("Load1", &Status::load)
                                                .Field("Total_Accesses", &Status::total)
                                                .Field("Open", &Status::open, kRequired));
  return *r;
}

TEST(FormTest, DecodesOverDefaults) {
  Status s;
  s.total = 7;
  ASSERT_TRUE(StatusForm().Decode({{"Load1", {"0.25", "9"}},
                                   {"Open", {"3"}},
                                   {"Total_Accesses", {""}},
                                   {"load1", {"99"}},
                                   {"Unknown", {"x"}}},
                                  s));
  EXPECT_EQ(s.version, "Not Found");
  EXPECT_EQ(s.load, 0.25);
  EXPECT_EQ(s.total, 7);  // an empty value leaves the member
  EXPECT_EQ(s.open, 3);
}

TEST(FormTest, Errors) {
  struct Case {
    Values values;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "form: \"Open\" is required"},
           {{{"Open", {"1.5"}}}, "form: invalid value \"1.5\" for \"Open\""},
           {{{"Open", {"1"}}, {"Load1", {"high"}}}, "form: invalid value \"high\" for \"Load1\""},
           {{{"Open", {"0x10"}}}, "form: invalid value \"0x10\" for \"Open\""},
       }) {
    Status s;
    auto r = StatusForm().Decode(c.values, s);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace zelk::pkg::form
