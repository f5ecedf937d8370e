// The language-server client.
namespace kestovan::lsp {}
