#include "jex/jex.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelk::jex {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

std::vector<std::string> Names(const JexHeaders& headers) {
  std::vector<std::string> names;
  for (const auto& h : headers.GetAllHeaders()) names.push_back(h->GetHeaderName());
  return names;
}

TEST(JexHeadersTest, ValuesOfOneNameInAnyCaseMergeNewestFirst) {
  auto headers = NewEmptyHeaders();
  headers->AppendValue("Qv-Jex-Content-Type", "one");
  headers->AppendValue("qv-jex-content-type", "two");
  ASSERT_EQ(headers->GetAllHeaders().size(), 1u);
  auto header = headers->Get(kHeaderContentType);
  ASSERT_TRUE(header);
  EXPECT_EQ((*header)->GetHeaderName(), "qv-jex-content-type");
  EXPECT_THAT((*header)->GetHeaderValues(), ElementsAre("two", "one"));
  EXPECT_EQ((*header)->GetWinningValue().value(), "two");
  auto value = headers->GetValue("qv-jex-content-type");
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().Text(), "header has multiple values");
}

TEST(JexHeadersTest, GetIgnoresCaseDeleteComparesExactly) {
  auto headers = NewEmptyHeaders();
  headers->AppendValue("qv-jex-message-id", "id");
  EXPECT_TRUE(headers->Get("QV-JEX-MESSAGE-ID"));
  EXPECT_EQ(headers->GetValue("Qv-Jex-Message-Id").value(), "id");
  headers->Delete("QV-JEX-MESSAGE-ID");
  EXPECT_THAT(Names(*headers), ElementsAre("qv-jex-message-id"));
  headers->Delete("qv-jex-message-id");
  EXPECT_THAT(Names(*headers), IsEmpty());
  headers->Delete("qv-jex-message-id");
  auto missing = headers->Get("Qv-Jex-Message-Id");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "can't get header value: Qv-Jex-Message-Id");
  EXPECT_EQ(headers->GetValue("nope").error().Text(), "can't get header value: nope");
}

TEST(JexHeadersTest, NewestNameFirstAndAppendKeepsPlaceSetMovesToFront) {
  auto headers = NewEmptyHeaders();
  headers->AppendValue("first", "1");
  headers->AppendValue("second", "2");
  headers->AppendValue("third", "3");
  EXPECT_THAT(Names(*headers), ElementsAre("third", "second", "first"));
  headers->AppendValue("first", "1b");
  EXPECT_THAT(Names(*headers), ElementsAre("third", "second", "first"));
  EXPECT_THAT(headers->Get("first").value()->GetHeaderValues(), ElementsAre("1b", "1"));

  // Append of a header object merges into the present one and does not store the given object.
  auto extra = NewHeader("Second", {"x", "y"});
  headers->Append(extra);
  EXPECT_THAT(headers->Get("second").value()->GetHeaderValues(), ElementsAre("x", "y", "2"));
  EXPECT_NE(headers->Get("second").value(), extra);

  auto replacement = NewHeader("FIRST", {"new"});
  headers->Set(replacement);
  EXPECT_THAT(Names(*headers), ElementsAre("first", "third", "second"));
  EXPECT_EQ(headers->Get("first").value(), replacement);
  EXPECT_THAT(replacement->GetHeaderValues(), ElementsAre("new"));
}

TEST(JexHeadersTest, AppendValuesKeepsOrderAndAnEmptyListMakesAHeaderWithoutValues) {
  auto headers = NewEmptyHeaders();
  headers->AppendValues("list", {"a", "b"});
  headers->AppendValues("list", {"c", "d"});
  EXPECT_THAT(headers->Get("list").value()->GetHeaderValues(), ElementsAre("c", "d", "a", "b"));
  headers->AppendValues("list", {});
  EXPECT_THAT(headers->Get("list").value()->GetHeaderValues(), ElementsAre("c", "d", "a", "b"));

  headers->AppendValues("Empty", {});
  auto empty = headers->Get("empty");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->GetValue().error().Text(), "header values empty");
  EXPECT_EQ((*empty)->GetWinningValue().error().Text(), "header values empty");
  EXPECT_EQ(headers->GetValue("empty").error().Text(), "header values empty");
  EXPECT_THAT(Names(*headers), ElementsAre("empty", "list"));
}

TEST(JexHeadersTest, SubTreeSharesHeadersInTheOrderAdded) {
  auto headers = NewEmptyHeaders();
  headers->AppendValue("qv-jex-message-destination", "dest");
  headers->AppendValue("qv-jex-message-destination-plugin-id", "plugin");
  headers->AppendValue("qv-jex-message-destinationx", "not in the tree");
  headers->AppendValue("qv-jex-content-type", "t");
  auto tree = headers->GetSubTree("qv-jex-message-destination");
  ASSERT_TRUE(tree) << tree.error().Text();
  EXPECT_THAT(Names(**tree),
              ElementsAre("qv-jex-message-destination", "qv-jex-message-destination-plugin-id"));

  // The tree holds the same objects: a value added through it shows in the source list.
  (*tree)->AppendValue("qv-jex-message-destination-plugin-id", "second");
  EXPECT_THAT(headers->Get("qv-jex-message-destination-plugin-id").value()->GetHeaderValues(),
              ElementsAre("second", "plugin"));
  (*tree)->Get("qv-jex-message-destination").value()->AppendValue("d2");
  EXPECT_THAT(headers->Get("qv-jex-message-destination").value()->GetHeaderValues(),
              ElementsAre("d2", "dest"));

  auto capitals = headers->GetSubTree("QV-JEX-MESSAGE-DESTINATION");
  ASSERT_FALSE(capitals);
  EXPECT_EQ(capitals.error().Text(), "subtree not found for prefix: QV-JEX-MESSAGE-DESTINATION");
  EXPECT_FALSE(headers->GetSubTree("qv-jex-mess"));  // a prefix must end at a "-"
  EXPECT_EQ(headers->GetSubTree("qv-jex-message").value()->GetAllHeaders().size(), 3u);
  EXPECT_TRUE(headers->GetSubTree("qv-jex"));
}

TEST(JexHeadersTest, HeaderNameAndValuesThroughItsOperations) {
  auto header = NewHeader("", {});
  EXPECT_EQ(header->GetHeaderName(), "");
  EXPECT_THAT(header->GetHeaderValues(), IsEmpty());
  header->SetHeaderName("X-Mixed-Case");
  EXPECT_EQ(header->GetHeaderName(), "x-mixed-case");
  header->AppendValue("Keeps Case");
  EXPECT_EQ(header->GetValue().value(), "Keeps Case");
  header->SetHeaderValues({"p", "q"});
  EXPECT_THAT(header->GetHeaderValues(), ElementsAre("p", "q"));
  EXPECT_EQ(header->GetValue().error().Text(), "header has multiple values");
}

TEST(JexHeadersTest, AllHeadersAsMap) {
  auto headers = NewEmptyHeaders();
  headers->AppendValue("B", "2");
  headers->AppendValues("a", {"1", "0"});
  headers->AppendValues("c", {});
  EXPECT_THAT(headers->GetAllHeadersAsMap(),
              UnorderedElementsAre(Pair("a", ElementsAre("1", "0")), Pair("b", ElementsAre("2")),
                                   Pair("c", IsEmpty())));
  EXPECT_THAT(NewEmptyHeaders()->GetAllHeadersAsMap(), IsEmpty());
}

TEST(JexHeadersTest, NamesLowerCaseWithTheUnicodeMapping) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Qv-Jex-Content-Type", "qv-jex-content-type"},
      {"ÄÖÜ-Header", "äöü-header"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},
      {"ДАННЫЕ", "данные"},
      {"Ǆ", "ǆ"},
      {"ẞ", "ß"},
      {"already-lower-ß", "already-lower-ß"},
      {"\xff"
       "A",
       "\xef\xbf\xbd"
       "a"},  // a stray byte becomes U+FFFD
      {"\xc3"
       "A",
       "\xef\xbf\xbd"
       "a"},                                                     // a cut sequence too
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not UTF-8
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.out) << c.in;
  }
  auto headers = NewEmptyHeaders();
  headers->AppendValue("ÄRGER", "v");
  EXPECT_THAT(Names(*headers), ElementsAre("ärger"));
  EXPECT_EQ(headers->GetValue("ärGER").value(), "v");
  headers->Delete("ÄRGER");
  EXPECT_THAT(Names(*headers), ElementsAre("ärger"));
  headers->Delete("ärger");
  EXPECT_THAT(Names(*headers), IsEmpty());
}

TEST(JexMessageTest, CopiesShareTheHeaderList) {
  auto headers = NewEmptyHeaders();
  JexMessage message = NewJexMessage(headers, std::string("\0payload", 8));
  JexMessage copy = message;
  copy.Headers->AppendValue(kHeaderContentType, "t");
  EXPECT_EQ(message.Headers->GetValue(kHeaderContentType).value(), "t");
  EXPECT_EQ(message.Message, std::string("\0payload", 8));
}

}  // namespace
}  // namespace zelk::jex
