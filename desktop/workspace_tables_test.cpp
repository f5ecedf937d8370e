/*
 * Checks the lookups through tables of cases, each pairing an input with its expected answer, and
 * pins the size of each table. The cases concentrate on near misses: other letter case, a parent
 * or child of a listed path, a missing dot, the empty string. The loops use EXPECT_EQ and print
 * the input, so one failing row is named and the rest still run.
 */
#include "desktop/workspace_tables.h"

#include <gtest/gtest.h>

namespace kestovan::desktop {
namespace {

TEST(WorkspaceTables, HiddenNamesAreExact) {
  struct Case {
    const char* name;
    bool hidden;
  };
  const Case cases[] = {
      {"node_modules", true}, {"Node_Modules", false}, {"NODE_MODULES", false}, {".git", true},
      {".gitignore", false},  {".DS_Store", true},     {".ds_store", false},    {"Thumbs.db", true},
      {".pnpm-store", true},  {".codex", true},        {".npm", true},          {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(workspaceEntryHidden(c.name), c.hidden) << c.name;
  // The size makes an added or dropped entry fail here even when no case mentions it.
  EXPECT_EQ(workspaceHiddenEntryNames().size(), 7u);
}

TEST(WorkspaceTables, BuildOutputOnlyAtItsPathFromTheRoot) {
  EXPECT_EQ(workspaceBuildOutputDirs().size(), 10u);
  struct Case {
    const char* path;
    bool hidden;
  };
  // "desktop" and "desktop/build/x" surround the listed "desktop/build": neither a parent nor a
  // child matches.
  const Case cases[] = {
      {"desktop/build", true},
      {"src/desktop/build", false},
      {"desktop/build/x", false},
      {"desktop", false},
      {"desktop/frontend/bindings", true},
      {"desktop/frontend/dist", true},
      {"site/.astro", true},
      {"site", false},
      {"bin", true},
      {"tools/bin", false},
      {"Bin", false},
      {"npm/.stage", true},
  };
  for (const auto& c : cases) EXPECT_EQ(workspaceBuildOutputDir(c.path), c.hidden) << c.path;
}

TEST(WorkspaceTables, MediaTypesByLowerCaseExtension) {
  struct Case {
    const char* ext;
    const char* type;
  };
  // Mixed-case inputs prove the folding, while "png" shows that the dot is part of the key.
  const Case cases[] = {
      {".png", "image/png"},
      {".PNG", "image/png"},
      {".JpG", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".SVG", "image/svg+xml"},
      {".pdf", "application/pdf"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".gif", "image/gif"},
      {".tiff", ""},
      {"png", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(workspaceMediaMIMEType(c.ext), c.type) << c.ext;
  EXPECT_EQ(workspaceMediaMIMETypes().size(), 8u);
}

}  // namespace
}  // namespace kestovan::desktop
