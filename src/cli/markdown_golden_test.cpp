// Golden frames of a rendered answer: the renderer's output written into an in-memory terminal and
// compared cell by cell (text, colours, attributes) with tests/fixtures/markdown, in each theme
// mode and colour level. KESTOVAN_UPDATE_GOLDENS=1 rewrites the goldens.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "cli/markdown.h"
#include "cli/theme.h"
#include "tui/golden_testing.h"
#include "tui/style.h"
#include "tui/vterm_testing.h"

namespace kestovan::cli {
namespace {

// One answer with every kind of block: headings, lists (numbered from 3 in the source, nested,
// wrapped), a table too wide for its columns, code, a quote, links and formulas.
constexpr std::string_view kAnswer = R"md(# Rendering check

Some **bold**, *italic* and `code` text with a [link](https://example.com/docs) and an
autolink <https://example.com>; the area is $\pi r^2$ and prices stay $5 or $10.

## Steps

3. Install the package from the mirror, then check that the long line wraps under the text.
4. Run it:
   ```sh
   make -j 2 && ./run --flag
   ```
5. Done

- one
  - nested *item*
- two

| Name | Purpose | Notes |
|------|:-------:|-------|
| `cmark` | parser | tables and inlines, with a cell long enough to wrap in its column |
| maths | $\alpha_1 + \beta^2$ | **bold** cell |

> A quote with a list:
> - quoted item
>
> > nested quote

$$
\sum_{i=1}^{n} i = \frac{n(n+1)}{2}
$$

---

Text after the rule <span>html</span> ends here.
)md";

struct look {
  const char* theme;
  tui::ColorProfile profile;
  const char* name;
};

class MarkdownGoldenTest : public ::testing::TestWithParam<look> {
 protected:
  void TearDown() override { tui::SetColorProfile(tui::ColorProfile::kNone); }
};

TEST_P(MarkdownGoldenTest, AnswerFrame) {
  const look& l = GetParam();
  // The theme asked for, whatever the environment's theme variables say; nothing is left set.
  withThemeOverride theme(buildCLITheme(l.theme, ""));
  tui::SetColorProfile(l.profile);
  constexpr int kWidth = 60;
  const std::string rendered = newMarkdownRenderer(kWidth).Render(kAnswer);
  const int rows = static_cast<int>(tui::SplitLines(rendered).size()) + 1;
  tui::termtest::TermScreen screen(rows, kWidth);
  screen.Feed(tui::termtest::TerminalLines(rendered));
  EXPECT_TRUE(tui::termtest::MatchesGolden(
      screen.StyledRows(),
      std::string(KESTOVAN_FIXTURES) + "/markdown/answer-" + l.theme + "-" + l.name + ".golden"));
}

INSTANTIATE_TEST_SUITE_P(Looks, MarkdownGoldenTest,
                         ::testing::Values(look{"dark", tui::ColorProfile::kANSI256, "256"},
                                           look{"dark", tui::ColorProfile::kTrueColor, "truecolor"},
                                           look{"dark", tui::ColorProfile::kNone, "none"},
                                           look{"light", tui::ColorProfile::kANSI256, "256"},
                                           look{"light", tui::ColorProfile::kTrueColor,
                                                "truecolor"},
                                           look{"light", tui::ColorProfile::kNone, "none"}),
                         [](const ::testing::TestParamInfo<look>& info) {
                           return std::string(info.param.theme) + "_" + info.param.name;
                         });

}  // namespace
}  // namespace kestovan::cli
