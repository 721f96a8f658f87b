/*
 * Feeds literal texts to the reader and compares what comes out. A fake source hands the text over
 * in small pieces, and a helper turns records and error texts into one list of strings that a
 * table of cases is checked against. A separate case uses a source that fails part way, to keep
 * source failures apart from parse errors.
 */
#include "pkg/csv/csv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace zelk::pkg::csv {
namespace {

// A source that hands out `text` in pieces of `step` bytes, so records cross reads.
Reader::Source Text(std::string text, size_t step = 3) {
  // The position is shared so that copies of the returned std::function go on from one place.
  auto pos = std::make_shared<size_t>(0);
  return [text = std::move(text), pos, step](char* buf, size_t n) -> Result<size_t> {
    // Once the text is used up this is 0, which signals the end of the input.
    const size_t k = std::min({n, step, text.size() - *pos});
    std::memcpy(buf, text.data() + *pos, k);
    *pos += k;
    return k;
  };
}

// Every record and error text of `text`, reading on after parse errors.
std::vector<std::string> ReadAll(std::string text) {
  Reader r(Text(std::move(text)));
  std::vector<std::string> out;
  // The bound keeps a reader that never reports the end from hanging the test.
  for (int guard = 0; guard < 100; ++guard) {
    auto rec = r.Read();
    if (!rec) {
      out.push_back("error: " + rec.error().Text());
      if (!IsParseError(rec.error())) break;
      continue;
    }
    if (!*rec) break;
    std::string joined;
    // Brackets make empty fields visible: "a,b," becomes "[a][b][]".
    for (const auto& f : **rec) joined += "[" + f + "]";
    out.push_back(joined);
  }
  return out;
}

TEST(CsvReaderTest, RecordsQuotingAndErrors) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"", {}},
           {"a,b,\n1,2,\n", {"[a][b][]", "[1][2][]"}},
           {"a,b\r\n\n\n1,2", {"[a][b]", "[1][2]"}},
           {"\"x,y\",\"say \"\"hi\"\"\"\n\"multi\nline\",z\n",
            {"[x,y][say \"hi\"]", "[multi\nline][z]"}},
           {"a,b\n1,2,3\n4,5\n",
            {"[a][b]", "error: record on line 2: wrong number of fields", "[4][5]"}},
           {"a,b\nx\"y,2\n4,5\n",
            {"[a][b]", "error: parse error on line 2, column 2: bare \" in non-quoted-field",
             "[4][5]"}},
           {"a,b\n\"x\"y,2\n",
            {"[a][b]",
             "error: parse error on line 2, column 4: extraneous or missing \" in quoted-field"}},
           {"a,\"open\n",
            {"error: parse error on line 2, column 1: extraneous or missing \" in "
             "quoted-field"}},
       }) {
    EXPECT_EQ(ReadAll(c.in), c.want) << c.in;
  }
}

TEST(CsvReaderTest, SourceFailureEndsReading) {
  int calls = 0;
  Reader r([&](char* buf, size_t) -> Result<size_t> {
    if (calls++ == 0) {
      std::memcpy(buf, "a,b\n1,", 6);
      return 6;
    }
    // The failure arrives when "1," has been handed out, so it has to surface as an error and not
    // as a short second record.
    return Fail("connection reset by peer");
  });
  auto first = r.Read();
  ASSERT_TRUE(first && *first);
  auto second = r.Read();
  ASSERT_FALSE(second);
  EXPECT_FALSE(IsParseError(second.error()));
  EXPECT_EQ(second.error().Text(), "connection reset by peer");
}

}  // namespace
}  // namespace zelk::pkg::csv
