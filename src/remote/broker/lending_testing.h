// A client end that lends a model provider to a broker host, for tests: the desktop's own broker
// end (Desktop) attached and activated on the client's connection, its catalogue a list the test
// sets and its streams opened from a local provider (the OpenAI-compatible one against a
// scripted vendor on 127.0.0.1, say). A runtime built on the host then streams the vendor's
// scripted replies through the broker.
//
//   testing::LendingClient lender(local_provider);
//   lender.Install(conn);   // on the client's connection, before it serves
//
// The lender's streams write to the connection until they end: stop the lender (or let it go)
// before the connection goes; StopLendingOnExit, declared after the connection's owner, does so
// when the lender was made first.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/openai/openai.h"
#include "provider/types.h"
#include "remote/broker/desktop.h"
#include "remote/protocol/records_broker.h"
#include "rpcwire/conn.h"

namespace kestovan::remote::broker::testing {

// The catalogue entry of a lent model: ref "acme/m1", model "m1" unless given.
inline protocol::BrokerProviderDescriptor LentModel(std::string ref = "acme/m1",
                                                    std::string model = "m1",
                                                    std::string default_effort = "") {
  protocol::BrokerProviderDescriptor d;
  d.Ref = std::move(ref);
  d.Model = std::move(model);
  d.DefaultEffort = std::move(default_effort);
  return d;
}

// The OpenAI-compatible provider "acme" with model "m1" against a scripted vendor at vendor_url
// (testvendor::Vendor::URL()): what the tests lend.
inline base::Result<std::shared_ptr<provider::Provider>> VendorProvider(
    const std::string& vendor_url) {
  provider::Config cfg;
  cfg.Name = "acme";
  cfg.BaseURL = vendor_url + "/v1";
  cfg.Model = "m1";
  return provider::openai::New(cfg);
}

class LendingClient {
 public:
  explicit LendingClient(std::shared_ptr<provider::Provider> local,
                         std::vector<protocol::BrokerProviderDescriptor> catalog = {LentModel()})
      : state_(std::make_shared<shared>()) {
    state_->local = std::move(local);
    state_->catalog = std::move(catalog);
  }
  ~LendingClient() { Stop(); }
  // Closes every broker and joins its streams; the connections stay as they are.
  void Stop() {
    std::vector<std::shared_ptr<Desktop>> brokers;
    {
      std::lock_guard l(state_->mu);
      brokers.swap(brokers_);
    }
    for (auto& b : brokers) b->Close();
    brokers.clear();  // joins
  }
  LendingClient(const LendingClient&) = delete;
  LendingClient& operator=(const LendingClient&) = delete;

  // What the next "broker/catalog" answers.
  void SetCatalog(std::vector<protocol::BrokerProviderDescriptor> catalog) {
    std::lock_guard l(state_->mu);
    state_->catalog = std::move(catalog);
  }
  // The streams opened so far, as their open requests named them (provider, effort, request;
  // the stream id stays with the broker).
  std::vector<protocol::BrokerStreamOpenParams> Opened() const {
    std::lock_guard l(state_->mu);
    return state_->opened;
  }
  int CatalogRequests() const {
    std::lock_guard l(state_->mu);
    return state_->catalogRequests;
  }

  // Attaches and activates a broker on conn; before conn serves.
  void Install(rpcwire::Conn& conn) {
    std::shared_ptr<shared> st = state_;
    auto catalog = [st](const base::Context&, const std::set<std::string>&)
        -> base::Result<std::vector<protocol::BrokerProviderDescriptor>> {
      std::lock_guard l(st->mu);
      ++st->catalogRequests;
      return st->catalog;
    };
    auto open = [st](const base::Context& ctx, const std::string& ref, const std::string& effort,
                     const provider::Request& req)
        -> base::Result<std::shared_ptr<base::Chan<provider::Chunk>>> {
      if (!st->local) return base::Fail(base::NewError("lending client: no local provider"));
      auto ch = st->local->Stream(ctx, req);
      if (!ch) return ch;
      protocol::BrokerStreamOpenParams p;
      p.ProviderRef = ref;
      p.Effort = effort;
      p.Request = protocol::BrokerProviderRequestFromProvider(req);
      std::lock_guard l(st->mu);
      st->opened.push_back(std::move(p));
      return ch;
    };
    auto b = Desktop::Attach(&conn, std::move(catalog), std::move(open), nullptr, 0);
    if (!b) return;          // only without a connection
    (void)(*b)->Activate();  // no authoriser: cannot fail before Close
    std::lock_guard l(state_->mu);
    brokers_.push_back(std::move(*b));
  }

 private:
  // What the brokers' callbacks read; shared with them.
  struct shared {
    std::mutex mu;
    std::shared_ptr<provider::Provider> local;
    std::vector<protocol::BrokerProviderDescriptor> catalog;
    std::vector<protocol::BrokerStreamOpenParams> opened;
    int catalogRequests = 0;
  };

  std::shared_ptr<shared> state_;
  std::vector<std::shared_ptr<Desktop>> brokers_;  // under state_->mu
};

// Stops a lender when it goes out of scope.
class StopLendingOnExit {
 public:
  explicit StopLendingOnExit(LendingClient& lender) : lender_(lender) {}
  ~StopLendingOnExit() { lender_.Stop(); }
  StopLendingOnExit(const StopLendingOnExit&) = delete;
  StopLendingOnExit& operator=(const StopLendingOnExit&) = delete;

 private:
  LendingClient& lender_;
};

}  // namespace kestovan::remote::broker::testing
