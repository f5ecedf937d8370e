// Install sources.
namespace kestovan::installsource {}
