/*
 * Checks that a cursor only speeds up a lookup and never changes its answer, whatever the order of
 * the texts, after the table was emptied, and with several threads moving one cursor. The entries
 * carry their own text as value, so a wrong hit shows up as a different string.
 */
#include "zelk-plugin-lib/v2/internal/plugins/collector/proxy/added_namespaces.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy {
namespace {

AddedNamespaces::Entry Elements(const std::string& value) {
  return {.elements = {{"", value, ""}}, .meta = nullptr};
}

std::string Found(const AddedNamespaces& table, const std::string& text,
                  AddedNamespaces::Cursor& cursor) {
  auto hit = table.Find(text, cursor);
  return hit ? hit->elements[0].Value_ : "-";
}

TEST(AddedNamespacesTest, ACursorFindsEveryTextInAnyOrder) {
  AddedNamespaces table(4);
  for (const char* t : {"/a", "/b", "/c"}) table.Put(t, Elements(t));
  AddedNamespaces::Cursor cursor;
  // In the order put, out of it, repeated, missing, and past the last: always the text's own entry.
  std::vector<std::string> texts = {"/a", "/b", "/c", "/a", "/c", "/b", "/b", "/x", "/c", "/a"};
  // The missing /x leaves the cursor after /b, so the following /c is found by the guess, while
  // the repeated /b needs a search.
  for (const auto& t : texts) EXPECT_EQ(Found(table, t, cursor), t == "/x" ? "-" : t) << t;

  // Emptied when full: a cursor of the earlier fill finds no text of it, and the new ones.
  table.Put("/d", Elements("/d"));
  // The text /d was the fourth and filled the table; /e finds it full, so the table is emptied
  // first and holds /e alone.
  table.Put("/e", Elements("/e"));
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(Found(table, "/a", cursor), "-");
  EXPECT_EQ(Found(table, "/e", cursor), "/e");
  table.Clear();
  EXPECT_EQ(Found(table, "/e", cursor), "-");
  table.Put("/f", Elements("/f"));
  EXPECT_EQ(Found(table, "/f", cursor), "/f");
}

TEST(AddedNamespacesTest, ThreadsSharingACursorFindTheirOwnTexts) {
  AddedNamespaces table;
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back("/m/" + std::to_string(i));
  for (const auto& t : texts) table.Put(t, Elements(t));
  AddedNamespaces::Cursor cursor;
  std::vector<std::thread> threads;
  // One counter for each thread, so the counts need no lock and are read after the joins.
  std::vector<int> wrong(4, 0);
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&, k] {
      for (int round = 0; round < 20; ++round) {
        for (const auto& t : texts) wrong[k] += Found(table, t, cursor) != t;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace zelk::plugin_lib::v2::internal::plugins::collector::proxy
