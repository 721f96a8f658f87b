/*
 * Compares the complete output of the tab-aligned writer and of the bordered table with literal
 * text, so blanks, tabs and line feeds all count. The first test goes through printFields and
 * Flush into a string stream; the second calls RenderTable directly.
 */
#include "cmd/zelkctl/output.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zelk::cmd::zelkctl {
namespace {

TEST(TabWriterTest, PadsColumnsWithTabsPerBlock) {
  std::ostringstream out;
  TabWriter w(out);
  printFields(w, false, 0, {"NAME", "VALUE", "TYPE"});
  printFields(w, false, 0, {"a", 1.5, "float"});
  // "abcdefghij " is 11 wide, plus padding 12, rounded up to 16; the shorter first cells therefore
  // need two tabs.
  printFields(w, false, 0, {"abcdefghij", 1000000.0, "float"});
  w.Flush();
  EXPECT_EQ(out.str(),
            "NAME \t\t VALUE \t TYPE\n"
            "a \t\t 1.5 \t float\n"
            "abcdefghij \t 1e+06 \t float\n");

  // A line without cells ends the block; an indented table keeps its blanks.
  std::ostringstream out2;
  TabWriter w2(out2);
  printFields(w2, true, 6, {"NAME", "DESCRIPTION"});
  w2.Write("\n  a line of its own\n");
  // In a block with the indented row, "x " would need two tabs; in its own it needs one. The
  // absent value leaves just the joining blank.
  printFields(w2, false, 0, {"x", pkg::value::Value()});
  w2.Flush();
  EXPECT_EQ(out2.str(),
            "       NAME \t DESCRIPTION\n\n  a line of its own\n"
            "x \t \n");
}

TEST(RenderTableTest, BordersCentredHeadersAndNumbersOnTheRight) {
  // "1.5ms" stays on the left because of its unit. The long cell breaks after 26 characters, since
  // "thirty" would make 33, and 26 becomes the column's width.
  std::string table = RenderTable({"Task ID / Plugin", "Type", "Processed"},
                                  {{"m", "", ""},
                                   {"##t1", "collector", "3"},
                                   {"######p", "publisher", "1.5ms"},
                                   {"a cell that is longer than thirty characters", "", "12"}});
  EXPECT_EQ(table,
            "+----------------------------+-----------+-----------+\n"
            "|      TASK ID / PLUGIN      |   TYPE    | PROCESSED |\n"
            "+----------------------------+-----------+-----------+\n"
            "| m                          |           |           |\n"
            "| ##t1                       | collector |         3 |\n"
            "| ######p                    | publisher | 1.5ms     |\n"
            "| a cell that is longer than |           |        12 |\n"
            "| thirty characters          |           |           |\n"
            "+----------------------------+-----------+-----------+\n");
  // Without rows the widths come from the headers alone, and the closing rule still follows.
  EXPECT_EQ(RenderTable({"A", "Bb"}, {}),
            "+---+----+\n"
            "| A | BB |\n"
            "+---+----+\n"
            "+---+----+\n");
}

}  // namespace
}  // namespace zelk::cmd::zelkctl
