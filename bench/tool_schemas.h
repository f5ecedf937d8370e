// Tool parameter schemas of a realistic size for benchmarks: six described string arguments, one
// required, names varying with k. And a tool that offers a given schema and does nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "tool/tool.h"

namespace kestovan::bench {

inline std::string ToolSchema(int k) {
  std::string props;
  for (int p = 0; p < 6; ++p) {
    if (p > 0) props += ",";
    props += "\"arg" + std::to_string((k + p) % 9) + "_" + std::to_string(p) +
             "\":{\"type\":\"string\",\"description\":\"what the argument means, in a sentence "
             "or two for the model to read\"}";
  }
  return "{\"type\":\"object\",\"required\":[\"arg" + std::to_string(k % 9) +
         "_0\"],\"properties\":{" + props + "},\"additionalProperties\":false}";
}

// A read-only tool with a name, a schema and a description of ordinary length.
class SchemaTool final : public tool::Tool {
 public:
  SchemaTool(std::string name, std::string schema)
      : name_(std::move(name)), schema_(std::move(schema)) {}
  std::string Description() const override {
    return "Reads, writes or searches something in the workspace; a description of ordinary "
           "length for the model, with a second sentence about limits and a third one about "
           "what the result looks like.";
  }
  base::Result<std::string> Execute(const base::Context&, std::string_view) override {
    return std::string();
  }
  std::string Name() const override { return name_; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return schema_; }

 private:
  std::string name_, schema_;
};

}  // namespace kestovan::bench
