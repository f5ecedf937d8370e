// Output styles (placeholder until the implementation lands).
namespace kestovan::outputstyle {}
