// The agent (placeholder until the implementation lands).
namespace kestovan::agent {}
