/*
 * Guards the meta-schemas built into the program from three sides. One test pins the size and hash
 * of each embedded text, one compares the embedded texts with the files on disk, and one compiles
 * small schemas to show that each draft's meta-schema accepts a good schema and rejects a bad one.
 */
#include "jsonschema/metaschemas.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/json.h"
#include "base/log.h"
#include "jsonschema/jsonschema.h"

namespace kestovan::jsonschema {
namespace {

namespace fs = std::filesystem;

// The built-in meta-schemas as they were written: any change to a data file shows here.
TEST(MetaSchemas, EmbeddedBytesAreFixed) {
  struct Case {
    const char* file;
    size_t size;
    const char* sha256_prefix;
  };
  // Sizes are in bytes and leave out the final line feed of the file on disk. A deliberate change
  // to a data file needs both its size and its hash updated here.
  const Case cases[] = {
      {"draft-03.json", 2322, "bcc87184cdad"},
      {"draft-04.json", 2946, "1df8fde77fe1"},
      {"draft-06.json", 3029, "36bde57fab66"},
      {"draft-07.json", 3395, "fe55c98d09cf"},
      {"draft-2019-09.json", 1150, "16d2e5a2e1f5"},
      {"draft-2019-09-core.json", 973, "6a96046ce527"},
      {"draft-2019-09-applicator.json", 1410, "f046c11edfbf"},
      {"draft-2019-09-validation.json", 1888, "e6506d9a85f1"},
      {"draft-2019-09-meta-data.json", 604, "2517c187f8aa"},
      {"draft-2019-09-format.json", 313, "ef23ccb07322"},
      {"draft-2019-09-content.json", 421, "90b243641660"},
      {"draft-2020-12.json", 1551, "8086d517ee38"},
      {"draft-2020-12-core.json", 1116, "23a35227ac1c"},
      {"draft-2020-12-applicator.json", 1332, "4a17a5d47764"},
      {"draft-2020-12-unevaluated.json", 402, "9deb6add1f6e"},
      {"draft-2020-12-validation.json", 1888, "f4341c59f191"},
      {"draft-2020-12-meta-data.json", 604, "ec09dec1b33c"},
      {"draft-2020-12-format-annotation.json", 335, "367c3a949254"},
      {"draft-2020-12-content.json", 423, "2c7ae33b4e0c"},
  };
  for (const Case& c : cases) {
    const std::string_view text = detail::MetaSchemaFile(c.file);
    EXPECT_EQ(text.size(), c.size) << c.file;
    EXPECT_EQ(base::log::HashID(text), c.sha256_prefix) << c.file;
    EXPECT_TRUE(base::ParseJsonKeepNumbers(text).has_value()) << c.file;
  }
  // An unknown name gives an empty text rather than an error.
  EXPECT_TRUE(detail::MetaSchemaFile("draft-05.json").empty());
}

// Every file in the folder is embedded, as it is on disk (less its final line feed).
TEST(MetaSchemas, EveryDataFileIsEmbedded) {
  const fs::path dir = KESTOVAN_METASCHEMA_DIR;
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    // Binary mode prevents line-ending translation, so the comparison is byte for byte.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    std::string text = bytes.str();
    // Must stop the test here: pop_back below may remove only a line feed, and is undefined on an
    // empty string.
    ASSERT_TRUE(text.ends_with('\n')) << entry.path();
    text.pop_back();
    EXPECT_EQ(detail::MetaSchemaFile(entry.path().filename().string()), text) << entry.path();
  }
  // Equals the number of rows in the table above, so a new data file calls for a new row as well
  // as a new count.
  EXPECT_EQ(files, 19);
}

// Each draft's meta-schema, with the vocabularies it refers to, checks schemas of that draft.
TEST(MetaSchemas, CheckSchemasOfTheirDraft) {
  const char* const dialects[] = {
      "http://json-schema.org/draft-03/schema#",
      "http://json-schema.org/draft-04/schema#",
      "http://json-schema.org/draft-06/schema#",
      "http://json-schema.org/draft-07/schema#",
      "https://json-schema.org/draft/2019-09/schema",
      "https://json-schema.org/draft/2020-12/schema",
  };
  for (const char* dialect : dialects) {
    for (const bool valid : {true, false}) {
      // The draft is chosen by "$schema", not by the compiler's default. A minLength of -1 breaks
      // the meta-schema's rule that lengths are not negative.
      base::Json schema = {{"$schema", dialect}, {"minLength", valid ? 1 : -1}};
      SchemaCompiler compiler;
      // Adding succeeds for the bad schema too; Compile is what checks documents against their
      // meta-schema.
      ASSERT_FALSE(compiler.AddResource("urn:test", schema)) << dialect;
      auto compiled = compiler.Compile("urn:test");
      EXPECT_EQ(compiled.has_value(), valid)
          << dialect << ": " << (compiled ? "" : compiled.error().Message());
    }
  }
}

}  // namespace
}  // namespace kestovan::jsonschema
