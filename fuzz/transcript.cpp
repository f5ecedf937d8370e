// Transcript lines: the bulk reader (UnmarshalMessage), the value reader (ParseJson then
// MessageFromJson) and the writer (MarshalMessage).
//
// Properties: both readers accept the same lines and read the same message; a message read
// writes the bytes of WriteJson(ToJson(m)), and what is written reads back as the same message
// and writes again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "fuzz_support.h"
#include "provider/types.h"

namespace base = kestovan::base;
namespace provider = kestovan::provider;
using kestovan::fuzz::Escaped;

namespace {

template <class T>
std::string msg(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

void run(std::string_view line) {
  auto bulk = provider::UnmarshalMessage(line);
  auto value = base::ParseJson(line);
  base::Result<provider::Message> tree =
      value ? provider::MessageFromJson(*value) : base::Fail(value.error());
  FUZZ_CHECK(bulk.has_value() == tree.has_value(),
             "UnmarshalMessage {} and MessageFromJson {} \"{}\" ({} / {})",
             bulk ? "accepts" : "refuses", tree ? "accepts" : "refuses", Escaped(line), msg(bulk),
             msg(tree));
  if (!bulk) return;
  FUZZ_CHECK(*bulk == *tree, "the two readers read \"{}\" differently: \"{}\" against \"{}\"",
             Escaped(line), Escaped(provider::MarshalMessage(*bulk)),
             Escaped(provider::MarshalMessage(*tree)));

  const std::string written = provider::MarshalMessage(*bulk);
  const std::string via_tree = base::WriteJson(provider::ToJson(*bulk));
  FUZZ_CHECK(written == via_tree, "MarshalMessage \"{}\" differs from WriteJson(ToJson) \"{}\"",
             Escaped(written), Escaped(via_tree));
  std::string appended = "x";
  provider::AppendMessage(appended, *bulk);
  FUZZ_CHECK(appended == "x" + written, "AppendMessage differs from MarshalMessage");

  auto again = provider::UnmarshalMessage(written);
  FUZZ_CHECK(again.has_value(), "written \"{}\" of \"{}\" does not read back: {}", Escaped(written),
             Escaped(line), msg(again));
  FUZZ_CHECK(*again == *bulk, "\"{}\" reads back from \"{}\" as another message \"{}\"",
             Escaped(line), Escaped(written), Escaped(provider::MarshalMessage(*again)));
  const std::string rewritten = provider::MarshalMessage(*again);
  FUZZ_CHECK(rewritten == written, "rewriting \"{}\" gives \"{}\"", Escaped(written),
             Escaped(rewritten));
}

}  // namespace

KESTOVAN_FUZZ_ENTRY(run)
