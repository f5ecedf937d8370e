// The client's end of the provider broker: the desktop lends its model providers to the workbench
// runtime on a remote host over the Remote V1 connection it opened. It answers "broker/catalog"
// from a catalogue source, opens a local provider stream for each "broker/stream/open" and
// forwards its chunks as numbered "broker/stream/chunk" notifications ending with
// "broker/stream/end", cancels streams on "broker/stream/cancel" and announces catalogue changes
// with "broker/catalog-changed". What the catalogue holds and how a stream opens are the
// desktop's business (the two functions); this type owns the protocol, the limit and the
// streams' lifecycle.
//
//   auto d = broker::Desktop::Attach(&conn, catalog, open, authorize, 0);   // before conn serves
//   (*d)->Activate();              // once the initialise exchange succeeded
//   (*d)->NotifyCatalogChanged();  // the provider set changed
//   (*d)->Close();                 // the client closes; then close the stream, drop d, then conn
//
// Concurrency: every broker request runs on a handler task of the connection; one pump task per
// accepted stream writes that stream's notifications, so their "seq" reach the connection in
// order. The broker's lock guards the stream table and orders activation against closing; it is
// never held while the catalogue source, the opener, a provider or the connection is called.
// Streams are children of the broker's lifecycle (cancelled by Close), not of the request that
// opened them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/error.h"
#include "provider/types.h"
#include "remote/protocol/records_broker.h"
#include "rpcwire/conn.h"

namespace kestovan::remote::broker {

// The providers the desktop lends for a set of allowed references (trimmed, blank ones left out;
// what an empty set means is the source's business).
using CatalogSource = std::function<base::Result<std::vector<protocol::BrokerProviderDescriptor>>(
    const base::Context& ctx, const std::set<std::string>& allowed_refs)>;
// A local provider stream: the queue its provider closes when the stream ends; cancelling ctx
// makes it end.
using StreamOpener = std::function<base::Result<std::shared_ptr<base::Chan<provider::Chunk>>>(
    const base::Context& ctx, const std::string& provider_ref, const std::string& effort,
    const provider::Request& req)>;
// Asked by Activate before the broker serves; may be empty.
using Authorizer = std::function<base::Error()>;

inline constexpr int kDesktopDefaultMaxStreams = 4;

struct desktopState;

class Desktop {
 public:
  // Registers the three request handlers on conn (before it serves). conn must outlive the
  // Desktop; the owner closes the stream, then destroys the Desktop, then the Conn.
  // "broker: nil conn"; "broker: catalog and open are required". max_concurrent 0 or less gives
  // kDesktopDefaultMaxStreams.
  static base::Result<std::shared_ptr<Desktop>> Attach(rpcwire::Conn* conn, CatalogSource catalog,
                                                       StreamOpener open, Authorizer authorize,
                                                       int max_concurrent);
  // Starts answering broker requests: "broker: authorization failed: %w" when the authoriser
  // refuses, "broker: endpoint closed" after Close.
  base::Error Activate();
  // Sends "broker/catalog-changed" with the next generation (1, 2, ...): the connection's write
  // error, or an rpcwire::RPCError when closed (-32051) or not ready (-32050).
  base::Error NotifyCatalogChanged();
  // Once: stops answering (-32051 from then on) and cancels every stream; their pumps stop
  // without end notifications. Never waits for a pump blocked in a write.
  void Close();
  // Closes, then joins the pump tasks.
  ~Desktop();

  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  explicit Desktop(std::shared_ptr<desktopState> state);

 private:
  std::shared_ptr<desktopState> state_;
};

// The catalogue entry of a local provider: the given fields, the three reasoning policies from
// the provider (all false without one), the prices and currency when pricing is given.
protocol::BrokerProviderDescriptor DescriptorFromProvider(
    std::string ref, std::string display_name, std::string model,
    const std::shared_ptr<provider::Provider>& p, bool supports_vision,
    std::vector<std::string> supported_efforts, std::string default_effort, int64_t context_window,
    const std::optional<provider::Pricing>& pricing);

}  // namespace kestovan::remote::broker
