// Test helper of the text edits: reads edited text back with toml++.
#pragma once

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string_view>

namespace kestovan::config {

// The parsed text; a parse error fails the calling test and gives an empty table.
inline toml::table tomlReadBackForTest(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    ADD_FAILURE() << e.description() << " at line " << e.source().begin.line << " in:\n" << text;
    return {};
  }
}

}  // namespace kestovan::config
