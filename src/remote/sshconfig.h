// The user's SSH client configuration: the effective settings of one host alias, from the
// system's `ssh -G` when that program is installed, else from our own reader of the file, and
// the Host aliases a user may import.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::remote {

// The effective SSH client settings of one host alias.
struct EffectiveSSHConfig {
  // The alias itself when the configuration names no host.
  std::string HostName;
  std::string User;
  // 1 to 65535, or 0 when unknown.
  int Port = 0;
  // Home-expanded, in configuration order.
  std::vector<std::string> IdentityFiles;
  bool IdentityFileNone = false;
  // The raw comma-separated chain, not yet split.
  std::string ProxyJump;
  bool IdentitiesOnly = false;

  bool operator==(const EffectiveSSHConfig&) const = default;
};

// One importable alias. Aliases fills Alias only.
struct ImportedHost {
  std::string Alias;
  std::string HostName;
  std::string User;
  int Port = 0;
  std::string IdentityFile;
  std::string ProxyJump;

  bool operator==(const ImportedHost&) const = default;
};

// An SSH client configuration file as our reader decodes it: Host blocks with their patterns
// ("*", "?", negation by "!"), the first value of a keyword winning, every IdentityFile kept,
// Include followed in place (at most five levels), Match blocks skipped.
class ParsedSSHConfig {
 public:
  // Decodes text; relative Include patterns are taken under ~/.ssh. Fails on an unclosed quote or
  // a Host line without patterns.
  static base::Result<ParsedSSHConfig> Decode(std::string_view text);

  // The first value of keyword (any letter case) that applies to alias, else the reader's
  // built-in default ("22" for Port, "~/.ssh/identity" for IdentityFile, "" otherwise).
  std::string Get(std::string_view alias, std::string_view keyword) const;
  // Every value of keyword that applies to alias, in order; the default alone when none does and
  // the keyword has one.
  std::vector<std::string> GetAll(std::string_view alias, std::string_view keyword) const;

 private:
  struct Setting {
    std::string keyword;  // lower case
    std::string value;
  };
  struct Block {
    std::vector<std::string> patterns;  // empty: applies to every host (before the first Host)
    bool match = false;                 // a Match block: never applies
    std::vector<Setting> settings;
    // The block whose Include read this one, -1 at the top: it must apply as well.
    int outer = -1;
  };
  base::Error decodeInto(std::string_view text, int depth, std::vector<std::string>& visited,
                         int outer);
  bool applies(const Block& block, std::string_view alias) const;

  std::vector<Block> blocks_;
};

// Runs `ssh -G`: (context, configuration path or "", alias) to the program's output.
using OpenSSHRunner = std::function<base::Result<std::string>(
    const base::Context&, const std::string& config_path, const std::string& alias)>;

// The configuration of one SSH configuration file, shared by the resolutions of one command or
// one connect. Safe for concurrent use; its caches only grow.
class SSHConfigSource {
 public:
  // An empty source: nothing parsed, no path, no aliases, the real `ssh -G` runner.
  SSHConfigSource();
  SSHConfigSource(const SSHConfigSource&) = delete;
  SSHConfigSource& operator=(const SSHConfigSource&) = delete;

  // The effective settings of alias (trimmed) and the error of resolving them. A blank alias
  // gives empty settings. Each alias is resolved once per source, failures included.
  std::pair<EffectiveSSHConfig, base::Error> EffectiveWithError(std::string_view alias);
  // The Host words of the file and its includes that name one host, each once, in order.
  std::vector<ImportedHost> Aliases() const;

  // The decoded file; absent when the file is missing, could not be decoded or none was loaded.
  std::optional<ParsedSSHConfig> cfg;
  // The file that was loaded, "" when none.
  std::string path;
  // The file handed to `ssh -G` with "-F"; "" lets `ssh` search its own configuration.
  std::string openSSHPath;
  // Every word after a Host keyword, raw, in discovery order.
  std::vector<std::string> aliases;
  // Runs `ssh -G`; null: the parsed file alone answers. Tests replace it.
  OpenSSHRunner resolveOpenSSH;

 private:
  EffectiveSSHConfig parserEffective(const std::string& alias) const;

  std::mutex effectiveMu;
  std::map<std::string, EffectiveSSHConfig> effectiveByHost;
  std::map<std::string, base::Error> effectiveErr;
};

// Loads the file at path. A missing file gives a source with nothing parsed; other read errors
// are returned.
base::Result<std::shared_ptr<SSHConfigSource>> LoadSSHConfig(const std::string& path);
// Loads ~/.ssh/config, leaving `ssh -G` to find the user's configuration itself; an empty source
// when the home folder is unknown.
base::Result<std::shared_ptr<SSHConfigSource>> LoadUserSSHConfig();

// The production runner: "ssh -G [-F path] -- alias", its standard output.
base::Result<std::string> runOpenSSHEffectiveConfig(const base::Context& ctx,
                                                    const std::string& config_path,
                                                    const std::string& alias);
// Reads `ssh -G` output; HostName is the alias when the output names none.
base::Result<EffectiveSSHConfig> parseOpenSSHEffectiveConfig(std::string_view output,
                                                             const std::string& alias);
// The words after Host keywords of the file and the files it includes (depth above 5 and files
// already visited give nothing). Returns what was found so far together with a read error.
std::pair<std::vector<std::string>, base::Error> discoverSSHAliases(
    const std::string& path, int depth, std::vector<std::string>& visited);

}  // namespace kestovan::remote
