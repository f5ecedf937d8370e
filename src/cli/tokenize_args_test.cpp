#include "cli/tokenize_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestovan::cli {
namespace {

TEST(TokenizeArgsTest, WordsAndQuotes) {
  struct tc {
    std::string line;
    std::vector<std::string> want;
  };
  for (const tc& c : std::vector<tc>{
           {"", {}},
           {" \t ", {}},
           {"/mcp  list\tall ", {"/mcp", "list", "all"}},
           {"a \"b c\" 'd e'", {"a", "b c", "d e"}},
           {"a\"b c\"d", {"ab cd"}},
           {"x \"\" y", {"x", "", "y"}},
           {"''", {""}},
           {"a''b", {"ab"}},
           {"say \"it's\" 'a \"b\"'", {"say", "it's", "a \"b\""}},
           {"open \"never closed here", {"open", "never closed here"}},
           {"trail '", {"trail", ""}},
           {"back\\ slash", {"back\\", "slash"}},
           {"line\nfeed x", {"line\nfeed", "x"}},
       }) {
    EXPECT_EQ(tokenizeArgs(c.line), c.want) << c.line;
  }
}

}  // namespace
}  // namespace kestovan::cli
