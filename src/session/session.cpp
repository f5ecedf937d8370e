// Sessions (placeholder until the implementation lands).
namespace kestovan::session {}
