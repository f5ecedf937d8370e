// Entry of kestovan-cli. Until the full command dispatcher exists it answers the version query.
#include <csignal>
#include <cstdio>
#include <string_view>

namespace {

constexpr std::string_view kVersion = "v1.19.3";

constexpr std::string_view kUsage =
    "Usage: kestovan-cli <command>\n"
    "\n"
    "Commands:\n"
    "  version    print the version (also --version, -v)\n";

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  if (argc < 2) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  std::string_view word = argv[1];
  if (word == "version" || word == "--version" || word == "-v") {
    std::printf("kestovan %s\n", kVersion.data());
    return 0;
  }
  if (word == "help" || word == "--help" || word == "-h") {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  std::fprintf(stderr, "kestovan: unknown command %.*s\n\n%s", static_cast<int>(word.size()), word.data(),
               kUsage.data());
  return 2;
}
