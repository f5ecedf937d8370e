/*
 * Loops over getrandom until a buffer is full and builds the string forms on that: RandomBytes
 * fills a sized string, and RandomHex encodes what RandomBytes returns.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>

#include "base/digest.h"

namespace kestovan::base {

Error FillRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(p + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("getrandom");
    }
    // After a short read the next call starts at p + got.
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (Error err = FillRandom(out.data(), n)) return Fail(err);
  return out;
}

Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return Fail(bytes.error());
  return HexEncode(*bytes);
}

}  // namespace kestovan::base
