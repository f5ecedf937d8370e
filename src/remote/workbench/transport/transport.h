// The byte stream that carries one Remote V1 connection of the desktop's workbench client, and
// the factory that opens it (the system OpenSSH client in the desktop; a socket pair in tests).
//
//   base::Result<std::unique_ptr<transport::Stream>> s = factory.Open(ctx);
//   (*s)->Write(frame); (*s)->Read(buf); (*s)->Close();
//
// Concurrency: one task reads while another writes; Close may come from any task, at any time,
// and ends a Read or Write that waits (they then fail). Close is idempotent.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace kestovan::remote::workbench::transport {

class Stream {
 public:
  virtual ~Stream();
  // Reads at most buf.size() bytes: the count read (at least 1), or 0 at the end of the data; an
  // error when the stream failed (its text is what the user is shown, e.g. why the connection
  // could not be made).
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of data, or fails.
  virtual base::Error Write(std::string_view data) = 0;
  // Ends the stream; always succeeds.
  virtual base::Error Close() = 0;
};

class Factory {
 public:
  virtual ~Factory();
  // A new stream, opened under ctx (its end may end the stream later too).
  virtual base::Result<std::unique_ptr<Stream>> Open(const base::Context& ctx) = 0;
};

}  // namespace kestovan::remote::workbench::transport
