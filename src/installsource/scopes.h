// The working-folder, home-folder and file-information lookups of the install tool. They pass
// through replaceable functions so that tests can stand in for the host; the defaults read the
// process's working folder, the user's home folder and lstat.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kestovan::installsource {

base::Result<std::string> defaultCurrentDir();
// The user's home folder; fails when it is unknown.
base::Result<std::string> defaultUserHomeDir();
// The file's information without following a final link.
base::Result<struct stat> defaultLstat(std::string_view path);

struct hostLookups {
  std::function<base::Result<std::string>()> currentDir = defaultCurrentDir;
  std::function<base::Result<std::string>()> userHomeDir = defaultUserHomeDir;
  std::function<base::Result<struct stat>(std::string_view)> lstat = defaultLstat;
};

// The lookups in force (the defaults unless a test replaced them).
base::Result<std::string> currentDir();
base::Result<std::string> userHomeDir();
base::Result<struct stat> lstatPath(std::string_view path);

// Replaces the lookups for its lifetime (tests); restores the previous ones on destruction.
class scopedHostLookups {
 public:
  explicit scopedHostLookups(hostLookups lookups);
  ~scopedHostLookups();
  scopedHostLookups(const scopedHostLookups&) = delete;
  scopedHostLookups& operator=(const scopedHostLookups&) = delete;

 private:
  hostLookups saved_;
};

}  // namespace kestovan::installsource
