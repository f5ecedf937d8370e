// What the record tests share: JSON fixtures written with single quotes, tables of decode cases
// and of record checks run on values built in memory.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/validate.h"

namespace kestovan::remote::protocol::recordstest {

// JSON written with single quotes for readability; no fixture needs a literal quote.
inline std::string J(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\'', '"');
  return out;
}

template <class T>
base::Error decodeAs(std::string_view raw) {
  base::Result<T> r = decodeAndValidate<T>(raw);
  return r ? base::Error{} : r.error();
}

struct DecodeCase {
  std::string_view name;
  base::Error (*decode)(std::string_view);
  std::string json;
  std::string want;  // the first failure's text; empty: the payload is valid
};

// A record check's outcome on a value built in memory, and the text it must give.
struct CheckCase {
  std::string_view name;
  base::Error err;
  std::string want;
};

inline void ExpectDecodeCases(const std::vector<DecodeCase>& cases) {
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.decode(c.json);
    EXPECT_EQ(err.Message(), c.want) << c.json;
  }
}

inline void ExpectCheckCases(const std::vector<CheckCase>& cases) {
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.err.Message(), c.want);
  }
}

inline const std::string kTarget = "{'workspaceId':'workspace_1','sessionId':'session_1'}";
inline const std::string kHostMutation = "'requestId':'req_1','expectedHostEpoch':'host_1'";

}  // namespace kestovan::remote::protocol::recordstest
