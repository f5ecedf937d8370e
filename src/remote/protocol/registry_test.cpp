#include "remote/protocol/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "remote/protocol/records_broker.h"
#include "remote/protocol/records_events.h"
#include "remote/protocol/records_files.h"
#include "remote/protocol/records_host.h"
#include "remote/protocol/records_session.h"
#include "remote/protocol/records_testing.h"
#include "remote/protocol/schema.h"
#include "remote/protocol/types.h"

namespace kestovan::remote::protocol {
namespace registry_test {

using namespace recordstest;  // NOLINT(google-build-using-namespace)

TEST(RegistryTest, CountsAndOrder) {
  EXPECT_FALSE(ValidateRegistry()) << ValidateRegistry().Message();

  const std::vector<MethodSpec> sorted = Registry();
  ASSERT_EQ(sorted.size(), 78u);
  EXPECT_EQ(sorted.front().Name, "broker/catalog");
  EXPECT_EQ(sorted.back().Name, "workspace/open");
  for (size_t i = 1; i < sorted.size(); ++i) EXPECT_LT(sorted[i - 1].Name, sorted[i].Name);

  // The order of definition, at the seams between the record tables.
  const std::vector<MethodSpec>& table = methodTable();
  ASSERT_EQ(table.size(), 78u);
  const std::map<size_t, std::string_view> seams = {
      {0, "remote/initialize"},         {8, "workspace/close"},    {9, "workspace/changes"},
      {11, "catalog/workspace"},        {26, "session/subscribe"}, {30, "session/event"},
      {33, "session/submit"},           {50, "session/context"},   {55, "composer/history"},
      {71, "research/evidence/record"}, {72, "broker/catalog"},    {77, "broker/catalog-changed"},
  };
  for (const auto& [i, name] : seams) EXPECT_EQ(table[i].Name, name) << i;

  // Registry hands out a copy.
  std::vector<MethodSpec> mine = Registry();
  mine.clear();
  EXPECT_EQ(Registry().size(), 78u);
}

// The registry agrees with every record table, method by method: direction, class and the two
// records; nothing is in one and not the other.
TEST(RegistryTest, JoinsTheRecordTables) {
  struct joined {
    std::string_view direction;
    std::string cls;  // the record tables are temporaries
    const Record* params;
    const Record* result;
  };
  std::map<std::string, joined, std::less<>> want;
  auto add = [&](std::string_view name, std::string_view direction, std::string_view cls,
                 const Record* params, const Record* result) {
    EXPECT_TRUE(want.emplace(name, joined{direction, std::string(cls), params,
                                          result == nullptr ? &NoResult::Schema() : result})
                    .second)
        << "twice in the record tables: " << name;
  };
  for (const auto& methods : {HostMethods(), SessionMethods(), EventMethods(), FileMethods()}) {
    for (const MethodRecords& m : methods) {
      add(m.Name, m.Class == "host_notification" ? kHostToClientNotification : kClientToHostRequest,
          m.Class, m.Params, m.Result);
    }
  }
  for (const BrokerMethodRecords& m : BrokerMethods()) {
    add(m.Name, m.Direction, m.Class, m.Params, m.Result);
  }
  ASSERT_EQ(want.size(), 78u);

  const std::vector<std::string>* classes = EnumValues("OperationClass");
  ASSERT_NE(classes, nullptr);
  for (const MethodSpec& spec : Registry()) {
    SCOPED_TRACE(spec.Name);
    auto it = want.find(spec.Name);
    ASSERT_NE(it, want.end());
    EXPECT_EQ(spec.Direction, it->second.direction);
    EXPECT_EQ(spec.Class, it->second.cls);
    EXPECT_EQ(&spec.ParamsType->Schema(), it->second.params);
    EXPECT_EQ(&spec.ResultType->Schema(), it->second.result);
    EXPECT_EQ(LookupMethod(spec.Name),
              &*std::find_if(methodTable().begin(), methodTable().end(),
                             [&](const MethodSpec& m) { return m.Name == spec.Name; }));
    // Directions fix the classes of everything but the client requests.
    if (spec.Direction == kClientToHostRequest) {
      EXPECT_NE(std::find(classes->begin(), classes->end(), spec.Class), classes->end());
      EXPECT_NE(spec.Class, "host_notification");
    } else if (spec.Direction == kHostToClientNotification) {
      EXPECT_EQ(spec.Class, "host_notification");
    } else if (spec.Direction == kHostToClientRequest) {
      EXPECT_EQ(spec.Class, "broker_request");
    } else {
      EXPECT_EQ(spec.Direction, kClientToHostNotification);
      EXPECT_EQ(spec.Class, "broker_notification");
    }
    const bool notification =
        spec.Direction == kHostToClientNotification || spec.Direction == kClientToHostNotification;
    EXPECT_EQ(spec.ResultType == RecordTypeOf<NoResult>(), notification);
  }
}

TEST(RegistryTest, LookupAndSharedRecords) {
  const MethodSpec* event = LookupMethod("session/event");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->Direction, kHostToClientNotification);
  EXPECT_EQ(event->Class, "host_notification");
  EXPECT_EQ(event->ResultType, RecordTypeOf<NoResult>());
  EXPECT_EQ(event->ParamsType, RecordTypeOf<SessionEvent>());
  EXPECT_EQ(LookupMethod("session/nope"), nullptr);
  EXPECT_EQ(LookupMethod(""), nullptr);

  const std::map<std::string_view, const RecordType*> results = {
      {"prompt/approve", RecordTypeOf<PromptResolvedResult>()},
      {"prompt/answer", RecordTypeOf<PromptResolvedResult>()},
      {"shell/run", RecordTypeOf<OperationStartedResult>()},
      {"session/compact", RecordTypeOf<OperationStartedResult>()},
      {"session/summarize", RecordTypeOf<OperationStartedResult>()},
      {"session/history", RecordTypeOf<HistoryPage>()},
      {"broker/stream/open", RecordTypeOf<BrokerStreamOpenResult>()},
  };
  for (const auto& [method, type] : results) {
    const MethodSpec* spec = LookupMethod(method);
    ASSERT_NE(spec, nullptr) << method;
    EXPECT_EQ(spec->ResultType, type) << method;
  }
}

// Raw params and results decoded by method name, each operation with its own direction.
TEST(RegistryTest, DecodeByMethodName) {
  using decodeFn = base::Result<std::any> (*)(std::string_view, std::string_view);
  struct decodeCase {
    std::string_view name;
    decodeFn decode;
    std::string_view method;
    std::string raw;
    const RecordType* want;  // the record decoded, or nullptr for an error
    std::string err;         // the error's text when want is nullptr
  };
  const std::vector<decodeCase> cases = {
      {"request params", &DecodeRequestParams, "remote/ping", J("{'leaseId':'lease_1'}"),
       RecordTypeOf<PingParams>(), ""},
      {"request params strict", &DecodeRequestParams, "remote/ping",
       J("{'leaseId':'lease_1','extra':1}"), nullptr, "params do not match the registered type"},
      {"request params validated", &DecodeRequestParams, "remote/ping", "", nullptr,
       "params.leaseId is required"},
      {"request params of a notification", &DecodeRequestParams, "session/event", "{}", nullptr,
       "protocol: \"session/event\" is not a client request"},
      {"request params of a broker request", &DecodeRequestParams, "broker/catalog", "{}", nullptr,
       "protocol: \"broker/catalog\" is not a client request"},
      {"request params unregistered", &DecodeRequestParams, "remote/nope", "{}", nullptr,
       "protocol: unregistered method \"remote/nope\""},
      {"result", &DecodeResult, "remote/ping", J("{'hostEpoch':'host_1','leaseTtlMs':30000}"),
       RecordTypeOf<PingResult>(), ""},
      {"result own check", &DecodeResult, "remote/ping",
       J("{'hostEpoch':'host_1','leaseTtlMs':1000}"), nullptr, "leaseTtlMs must be 30000"},
      {"result of a broker request", &DecodeResult, "broker/stream/open", "{}", nullptr,
       "protocol: \"broker/stream/open\" is not a client request"},
      {"broker result", &DecodeBrokerResult, "broker/stream/open", J("{'accepted':true}"),
       RecordTypeOf<BrokerStreamOpenResult>(), ""},
      {"broker result of a client request", &DecodeBrokerResult, "remote/ping", "{}", nullptr,
       "protocol: \"remote/ping\" is not a Broker request"},
      {"broker result unregistered", &DecodeBrokerResult, "broker/nope", "{}", nullptr,
       "protocol: unregistered method \"broker/nope\""},
      {"broker notification", &DecodeBrokerNotificationParams, "broker/catalog-changed",
       J("{'generation':2}"), RecordTypeOf<BrokerCatalogChangedParams>(), ""},
      {"broker notification trailing JSON", &DecodeBrokerNotificationParams,
       "broker/catalog-changed", J("{'generation':2} {}"), nullptr, "params contain trailing JSON"},
      {"broker notification of a host notification", &DecodeBrokerNotificationParams,
       "session/event", "{}", nullptr, "protocol: \"session/event\" is not a Broker notification"},
      {"host notification", &DecodeNotificationParams, "catalog/changed",
       J("{'hostEpoch':'host_1','revision':'rev_2','scope':'host','kinds':['topics']}"),
       RecordTypeOf<CatalogChanged>(), ""},
      {"host notification strict", &DecodeNotificationParams, "catalog/changed",
       J("{'hostEpoch':'host_1','revision':'rev_2','scope':'host','kinds':['topics'],'x':1}"),
       nullptr, "params do not match the registered type"},
      {"host notification validated", &DecodeNotificationParams, "catalog/changed",
       J("{'hostEpoch':'host_1','revision':'rev_2','scope':'host','kinds':[]}"), nullptr,
       "catalog change requires at least one kind"},
      {"host notification of a client request", &DecodeNotificationParams, "remote/ping", "{}",
       nullptr, "protocol: \"remote/ping\" is not a Host notification"},
      {"host notification of a broker notification", &DecodeNotificationParams, "broker/stream/end",
       "{}", nullptr, "protocol: \"broker/stream/end\" is not a Host notification"},
      {"host notification unregistered", &DecodeNotificationParams, "session/nope", "{}", nullptr,
       "protocol: unregistered method \"session/nope\""},
      {"broker request", &DecodeBrokerRequestParams, "broker/stream/cancel",
       J("{'streamId':'bs_1'}"), RecordTypeOf<BrokerStreamCancelParams>(), ""},
      {"broker request empty params", &DecodeBrokerRequestParams, "broker/catalog", "",
       RecordTypeOf<BrokerCatalogParams>(), ""},
      {"broker request trailing JSON", &DecodeBrokerRequestParams, "broker/catalog", J("{} []"),
       nullptr, "params contain trailing JSON"},
      {"broker request validated", &DecodeBrokerRequestParams, "broker/stream/open",
       J("{'streamId':'bs_1','providerRef':'a/b'}"), nullptr, "params.request is required"},
      {"broker request of a broker notification", &DecodeBrokerRequestParams, "broker/stream/chunk",
       "{}", nullptr, "protocol: \"broker/stream/chunk\" is not a Broker request"},
      {"broker request of a host notification", &DecodeBrokerRequestParams, "session/event", "{}",
       nullptr, "protocol: \"session/event\" is not a Broker request"},
      {"broker request unregistered", &DecodeBrokerRequestParams, "broker/nope", "{}", nullptr,
       "protocol: unregistered method \"broker/nope\""},
  };
  for (const decodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::any> got = c.decode(c.method, c.raw);
    if (c.want == nullptr) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->type() == *c.want->Info) << got->type().name();
  }

  base::Result<std::any> ping = DecodeRequestParams("remote/ping", J(" {'leaseId':'lease_9'} "));
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(std::any_cast<PingParams>(*ping).LeaseID, "lease_9");

  // Empty input reads as an empty object: the chunk's own check refuses it.
  base::Result<std::any> chunk = DecodeBrokerNotificationParams("broker/stream/chunk", "");
  ASSERT_FALSE(chunk.has_value());
  EXPECT_NE(chunk.error().Message().find("is required"), std::string::npos)
      << chunk.error().Message();
  EXPECT_EQ(chunk.error().Message().find("protocol:"), std::string::npos);
}

// The checks of the table's shape and of its index, on tables that break them.
TEST(RegistryTest, MalformedTables) {
  std::vector<MethodSpec> table = methodTable();
  EXPECT_FALSE(validateRegistryTable(table));
  EXPECT_FALSE(checkRegistryIndex(table));

  std::vector<MethodSpec> short_one(table.begin() + 1, table.end());
  EXPECT_EQ(validateRegistryTable(short_one).Message(),
            "registry count = total=77 clientReq=68 hostNotif=3 hostReq=3 clientNotif=3, want "
            "78/69/3/3/3");
  std::vector<MethodSpec> moved = table;
  moved[1].Direction = Direction(std::string(kHostToClientRequest));
  EXPECT_EQ(validateRegistryTable(moved).Message(),
            "registry count = total=78 clientReq=68 hostNotif=3 hostReq=4 clientNotif=3, want "
            "78/69/3/3/3");
  std::vector<MethodSpec> bad = table;
  bad[3].Direction = Direction(std::string("sideways"));
  bad[5].Direction = Direction(std::string("upwards"));
  EXPECT_EQ(validateRegistryTable(bad).Message(),
            "method host/capabilities has invalid direction \"sideways\"");

  std::vector<MethodSpec> twice = table;
  twice[40].Name = twice[2].Name;
  EXPECT_EQ(checkRegistryIndex(twice).Message(), "protocol: duplicate method remote/detach");
  std::vector<MethodSpec> untyped = table;
  untyped[4].ResultType = nullptr;
  EXPECT_EQ(checkRegistryIndex(untyped).Message(),
            "protocol: method types must be structs: host/configSummary");
}

}  // namespace registry_test
}  // namespace kestovan::remote::protocol
