#include "textutil/columns.h"

#include <gtest/gtest.h>

#include <string>

namespace kestovan::textutil {
namespace {

TEST(AlignColumnsTest, Layouts) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain\n", "plain\n"},
      // Each column as wide as its widest cell plus two; the last cell is not padded.
      {"NAME\tTARGET\tN\nweb\tu@h:2222\t1\nbox\th\t0\n",
       "NAME  TARGET    N\nweb   u@h:2222  1\nbox   h         0\n"},
      // Widths in code points, not bytes.
      {"名前\tx\nab\ty\n", "名前  x\nab  y\n"},
      // Empty cells still take the column's width; a last line without a line feed stays so.
      {"\ta\nlong\tb", "      a\nlong  b"},
      // A line without a cell in a column ends that column's block.
      {"a\tb\nxxxxxx\nccc\td\n", "a  b\nxxxxxx\nccc  d\n"},
      // A column runs only through consecutive lines that end a cell there with a tab.
      {"a\tbbbb\tc\nx\ty\nzz\tw\tv\n", "a   bbbb  c\nx   y\nzz  w  v\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(AlignColumns(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kestovan::textutil
