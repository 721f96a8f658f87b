/*
 * Pins down the exact text of field-carrying errors, the sharing of their field table, their
 * conversion to ordinary errors, the refusal to wrap one in another, and the making of lists. Most
 * checks compare the whole Error() text, so a change in key order, spacing or value format shows
 * up here.
 */
#include "core/serror/serror.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace zelk::core::serror {
namespace {

using pkg::value::Value;

// The rows cover no table, only empty tables (both give the bare message), key order, a key
// repeated across tables, and nested values. The f32 row expects 1.1f to print as 1.1, not with
// the extra digits that widening it to double would bring.
TEST(ZelkError, TextForms) {
  pkg::value::Record rec{"Plugin", {{"Name", Value("cpu")}, {"Version", Value(2)}}};
  struct Case {
    std::vector<Fields> tables;
    std::string want;
  } cases[] = {
      {{{{"name", "cpu"}, {"version", 2}}}, "plugin not found, details: map[name:cpu version:2]"},
      {{}, "plugin not found"},
      {{{}, {}}, "plugin not found"},
      {{{{"b", 1}, {"a", 2}}}, "plugin not found, details: map[a:2 b:1]"},
      // Byte order of the keys: upper case before lower case.
      {{{{"b", 1}, {"B", 2}, {"_", 3}}}, "plugin not found, details: map[B:2 _:3 b:1]"},
      {{{{"k", 1}}, {{"k", 2}, {"j", true}}}, "plugin not found, details: map[j:true k:2]"},
      {{{{"err", Error("boom")},
         {"nil", nullptr},
         {"list", pkg::value::List{1, "x"}},
         {"f", 1.5},
         {"plugin", rec}}},
       "plugin not found, details: map[err:boom f:1.5 list:[1 x] nil:<nil> "
       "plugin:{Name:cpu Version:2}]"},
      {{{{"f32", 1.1f}, {"f64", 1.1}, {"in", pkg::value::List{0.1f}}}},
       "plugin not found, details: map[f32:1.1 f64:1.1 in:[0.1]]"},
  };
  for (const auto& c : cases) {
    std::vector<const Fields*> ptrs;
    // The pointers refer to the tables inside the case, which outlive the call; NewFromTables
    // copies the entries.
    for (const auto& t : c.tables) ptrs.push_back(&t);
    auto e = NewFromTables(Error("plugin not found"), ptrs);
    EXPECT_EQ(e->Error(), c.want);
    EXPECT_EQ(e->String(), c.want);
  }
}

TEST(ZelkError, FieldsAreLiveAndTablesAreCopied) {
  Fields given{{"name", "cpu"}};
  auto e = New(Error("plugin not found"), given);
  given["late"] = 1;  // the given table is not kept
  EXPECT_EQ(e->Error(), "plugin not found, details: map[name:cpu]");

  e->Fields()["version"] = 2;
  EXPECT_EQ(e->Error(), "plugin not found, details: map[name:cpu version:2]");
  // Replaces rather than merges: name and version are gone from the next text.
  e->SetFields({{"task", "t1"}});
  EXPECT_EQ(e->Error(), "plugin not found, details: map[task:t1]");
  e->SetFields({});
  EXPECT_EQ(e->Error(), "plugin not found");

  // Copies of the handle share the error.
  ZelkErrors list{e, e};
  // The table was emptied above and both entries point to the same error, so x, set through one,
  // is the only field seen through the other.
  list[1]->Fields()["x"] = "y";
  EXPECT_EQ(list[0]->Error(), "plugin not found, details: map[x:y]");
}

TEST(ZelkError, UsableAsAnOrdinaryError) {
  Error cause("connection refused");
  auto e = New(cause, Fields{{"port", 8181}});
  // Runs the conversion operator, which goes through AsError.
  Error plain = *e;
  EXPECT_EQ(plain.Text(), "connection refused, details: map[port:8181]");
  EXPECT_EQ(plain.Kind(), kKind);
  EXPECT_TRUE(plain.Is(cause));
  // Compares identity, not text: the wrapped error is still the one passed in, even though New
  // took it by reference and stored its own copy.
  EXPECT_TRUE(e->Unwrap().SameIdentity(cause));
  EXPECT_EQ(fmt::format("{}", plain), plain.Text());
}

TEST(ZelkError, WrappingAZelkErrorIsRefused) {
  auto inner = New(Error("inner"), Fields{{"a", 1}});
  try {
    // The argument converts to an ordinary error first and arrives with Kind "serror", which is
    // what triggers the throw.
    New(*inner);
    FAIL() << "no exception";
  } catch (const std::logic_error& ex) {
    EXPECT_STREQ(ex.what(),
                 "You are trying to wrap a zelkError around a zelkError. Don't do this.");
  }
  // An ordinary error that only carries a ZelkError's text as its cause is fine.
  auto outer = New(Wrapf(inner->AsError(), "loading failed: {}"));
  // The inner fields are now plain message text; the outer error has no table of its own and adds
  // no details part.
  EXPECT_EQ(outer->Error(), "loading failed: inner, details: map[a:1]");
}

TEST(ZelkError, FromErrors) {
  EXPECT_TRUE(FromErrors({}).empty());

  // One absent entry, not an empty list: it still yields an error, so positions match the input.
  auto one = FromErrors({std::nullopt});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]->Error(), "no error provided");
  EXPECT_TRUE(one[0]->Fields().empty());

  auto several = FromErrors({Error("a"), std::nullopt, Error("c")});
  ASSERT_EQ(several.size(), 3u);
  EXPECT_EQ(several[0]->Error(), "a");
  EXPECT_EQ(several[1]->Error(), "no error provided");
  EXPECT_EQ(several[2]->Error(), "c");
}

}  // namespace
}  // namespace zelk::core::serror
