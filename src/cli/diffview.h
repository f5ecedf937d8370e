// The diff block of a file-changing tool call: a head line like a tool card with the added and
// removed counts, then the unified diff row by row with a line-number gutter, coloured bands for
// added and removed lines, the code highlighted by the file's type, "⋮" between hunks, and folding
// at a row limit. The diff is given; nothing here computes one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestovan::cli {

// No lines for an empty diff; else the head and the rows. args_json's string "path" names the
// file; max_rows folds the rows (0: never).
std::vector<std::string> diffBlock(std::string_view tool, std::string_view args_json,
                                   std::string_view diff, int64_t added, int64_t removed, int width,
                                   int max_rows);
// The green "+added" and the red "-removed" (each only when above 0), joined by a space.
std::string diffStat(int64_t added, int64_t removed);
// The rendered rows of the diff.
std::vector<std::string> diffBody(std::string_view diff, std::string_view path, int width,
                                  int max_rows);
// The width of the line-number column: the digits of the largest end line of the hunks, at
// least 2.
int gutterWidth(const std::vector<std::string>& lines);
// The code with terminal colours by the lexer the file name chooses (plain text when none does),
// in the highlighter style of the current theme; the code unchanged when highlighting fails.
std::string highlightCode(std::string_view path, std::string_view code);

}  // namespace kestovan::cli
