// The capability catalogue, routing and ledger.
namespace kestovan::capability {}
