/*
 * Serves part of a file as a GObject input stream. NewRangeInputStream creates the instance and
 * fills in its descriptor, position and remaining count; GIO then reaches the read and close
 * functions through the class table. Each successful read moves offset forward and lowers left,
 * until left is zero or the file ends. Close and finalize both release the descriptor and set it
 * to -1, so the later one finds nothing to close.
 */
#include "desktop/gtkshell/range_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// parent must stay the first member: GObject treats a pointer to the instance as a pointer to its
// parent.
struct RangeStream {
  GInputStream parent;
  int fd;
  gint64 offset;
  gint64 left;
};

struct RangeStreamClass {
  GInputStreamClass parent_class;
};

GType range_stream_get_type();

#define KESTOVAN_RANGE_STREAM(o) \
  (G_TYPE_CHECK_INSTANCE_CAST((o), range_stream_get_type(), RangeStream))

G_DEFINE_TYPE(RangeStream, range_stream, G_TYPE_INPUT_STREAM)

gssize range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                         GError** error) {
  RangeStream* self = KESTOVAN_RANGE_STREAM(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // A negative left counts as zero. With left 5 and count 2, successive reads ask for 2, 2 and 1
  // bytes.
  const gsize want = std::min<gsize>(count, static_cast<gsize>(std::max<gint64>(self->left, 0)));
  if (want == 0 || self->fd < 0) return 0;
  for (;;) {
    const ssize_t n = ::pread(self->fd, buffer, want, self->offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved at once, since the calls that build the message may change errno.
      const int err = errno;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "read asset file: %s",
                  g_strerror(err));
      return -1;
    }
    self->offset += n;
    // Zero bytes means the file ended before the range did; clearing left makes later reads report
    // the end without another pread.
    self->left = n == 0 ? 0 : self->left - n;
    return n;
  }
}

gboolean range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  RangeStream* self = KESTOVAN_RANGE_STREAM(stream);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

void range_stream_finalize(GObject* object) {
  RangeStream* self = KESTOVAN_RANGE_STREAM(object);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  // The parent's finalize comes last, because it frees the instance.
  G_OBJECT_CLASS(range_stream_parent_class)->finalize(object);
}

void range_stream_class_init(RangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = range_stream_finalize;
  // No async functions of its own: GInputStream runs these on its worker threads.
  G_INPUT_STREAM_CLASS(klass)->read_fn = range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = range_stream_close;
}

void range_stream_init(RangeStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->left = 0;
}

}  // namespace

namespace kestovan::desktop::gtkshell {

GInputStream* NewRangeInputStream(int fd, int64_t offset, int64_t length) {
  auto* stream = static_cast<RangeStream*>(g_object_new(range_stream_get_type(), nullptr));
  stream->fd = fd;
  stream->offset = offset;
  stream->left = length;
  return G_INPUT_STREAM(stream);
}

}  // namespace kestovan::desktop::gtkshell
