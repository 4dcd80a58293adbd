#include "floppyio/floppyio.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "sys/clock.h"
#include "sys/own_file.h"

namespace {

constexpr int kImageSize = 28672;
// Two areas and two flag bytes fill the image exactly: 2 * 14335 + 2 = 28672.
constexpr int kAreaSize = 14335;
constexpr double kSyncPollSeconds = 0.25;

}  // namespace

FloppyIOException::FloppyIOException(int code, const std::string& message)
    : code(code), message(message) {
  what_text_ = message + ". Error code = " + std::to_string(code);
}

FloppyIOException::~FloppyIOException() = default;

const char* FloppyIOException::what() const noexcept { return what_text_.c_str(); }

FloppyIO::FloppyIO(const std::string& filename, int flags) {
  error_code = 0;
  error_text.clear();
  raise_exceptions = (flags & F_RAISE) != 0;

  stream = std::make_unique<std::fstream>();
  bool no_clear = (flags & F_NOCLEAR) != 0;
  bool opened =
      open_image(filename, (flags & F_NOCREATE) ? kOwnFileUpdate : kOwnFileRewrite, no_clear);
  if (!opened) {
    if (flags & F_NOCREATE) {
      record_error(-3,
                   "Error while creating floppy I/O file, because it wasn't found even though "
                   "F_NOCREATE was specified!");
    } else {
      record_error(-3, "Error while creating floppy I/O file!");
    }
    return;
  }
  // The stream raises its own errors only once it is open, so that a failed
  // open still takes the fallbacks above and reports the channel's own error.
  if (raise_exceptions) stream->exceptions(std::ios_base::failbit | std::ios_base::badbit);

  image_size = kImageSize;
  in_size = kAreaSize;
  out_size = kAreaSize;
  if (flags & F_REVERSED) {
    out_offset = kAreaSize;
    in_offset = 0;
    out_sync_offset = 2 * kAreaSize + 1;
    in_sync_offset = 2 * kAreaSize;
  } else {
    out_offset = 0;
    in_offset = kAreaSize;
    out_sync_offset = 2 * kAreaSize;
    in_sync_offset = 2 * kAreaSize + 1;
  }
  handshake = (flags & F_HANDSHAKE) != 0;
  handshake_timeout = 5;

  if (!no_clear) wipe();
}

FloppyIO::~FloppyIO() {
  if (stream) {
    // A failing close must not throw out of a destructor.
    stream->exceptions(std::ios_base::goodbit);
    stream->close();
  }
}

bool FloppyIO::is_usable() { return error_code == 0 && stream && stream->good(); }

void FloppyIO::wipe() {
  if (!is_usable()) {
    record_error(-4, "Stream is not ready!");
    return;
  }
  const std::vector<char> zeros(image_size, 0);
  stream->seekp(0);
  stream->write(zeros.data(), zeros.size());
  stream->flush();
}

int FloppyIO::put_text(const std::string& text) {
  if (!is_usable()) return record_error(-4, "Stream is not ready!");

  std::vector<char> area(out_size, 0);
  // One byte is held back for a closing NUL, so 20000 characters are cut to 14334 and the caller
  // learns of it from the return value.
  const int copied = static_cast<int>(std::min<size_t>(text.size(), out_size - 1));
  std::copy_n(text.data(), copied, area.data());

  if (!stream->good()) return record_error(-1, "I/O Stream reported no-good state while sending!");
  stream->seekp(out_offset);
  // The whole area is written, not just the text, so its zeros erase the rest of a longer earlier
  // message.
  stream->write(area.data(), area.size());
  if (!stream->good()) return record_error(-1, "I/O Stream reported no-good state while sending!");

  // The flag goes out after the text, because a peer that sees 1 must find the message in place.
  stream->seekp(out_sync_offset);
  stream->put(1);
  stream->flush();

  if (handshake) {
    const int result = wait_for_sync(out_sync_offset, 0, handshake_timeout);
    if (result < 0) return result;
  }
  return copied;
}

int FloppyIO::get_text(std::string& text) {
  if (!is_usable()) return record_error(-4, "Stream is not ready!");

  if (handshake) {
    const int result = wait_for_sync(in_sync_offset, 1, handshake_timeout);
    if (result < 0) return result;
  }
  if (!stream->good()) {
    return record_error(-1, "I/O Stream reported no-good state while receiving!");
  }

  std::vector<char> area(in_size, 0);
  stream->seekg(in_offset);
  stream->read(area.data(), area.size());
  // A short image reads as zeros past its end; the flag write below still
  // needs a usable stream.
  if (stream->eof())
    stream->clear(stream->rdstate() & ~(std::ios_base::eofbit | std::ios_base::failbit));

  // Lowering the flag only after the read tells a peer waiting in put_text that its text was
  // taken.
  stream->seekp(in_sync_offset);
  stream->put(0);
  stream->flush();

  const auto end = std::find(area.begin(), area.end(), '\0');
  text.assign(area.begin(), end);
  return static_cast<int>(text.size());
}

int FloppyIO::wait_for_sync(int offset, char wanted, int limit_seconds) {
  // Whole seconds are compared: a limit of 5 starting at 1000.5 gives 1005 and expires at 1006,
  // after 5.5 seconds. A limit of 0 waits without end.
  const long deadline = static_cast<long>(monotonic_seconds()) + limit_seconds;
  for (;;) {
    if (limit_seconds != 0 && static_cast<long>(monotonic_seconds()) > deadline) {
      return record_error(-2, "Timed-out while waiting for sync!");
    }
    if (!stream->good()) {
      return record_error(-1, "I/O Stream reported no-good state while waiting for sync!");
    }
    // Seeking drops the stream's read buffer, so the byte comes fresh from
    // the file the peer writes.
    stream->seekg(offset);
    char flag = 0;
    stream->read(&flag, 1);
    if (stream->good() && flag == wanted) return 0;
    if (stream->eof())
      stream->clear(stream->rdstate() & ~(std::ios_base::eofbit | std::ios_base::failbit));
    sleep_seconds(kSyncPollSeconds);
  }
}

bool FloppyIO::open_image(const std::string& filename, int access, bool& no_clear) {
  int fd;
  if (open_own_file(filename.c_str(), access, fd) != 0) return false;
  // A file found empty was missing (or never written): a new image is
  // always zeroed.
  struct stat info;
  if (fstat(fd, &info) == 0 && info.st_size == 0) no_clear = false;
  // The stream cannot take a descriptor: it opens the file the descriptor
  // holds through its /proc entry, which names that very file and never
  // whatever stands at the image's path by now.
  std::string held = "/proc/self/fd/" + std::to_string(fd);
  stream->open(held, std::ios_base::in | std::ios_base::out | std::ios_base::binary);
  close(fd);
  return stream->is_open();
}

// Keeps the latest code but wraps the older messages inside the new one. The fields are set before
// the throw, so a catcher can still read the whole chain from the object.
int FloppyIO::record_error(int code, const std::string& message) {
  error_code = code;
  if (error_text.empty()) {
    error_text = message;
  } else {
    error_text = message + " (" + error_text + ")";
  }
  if (raise_exceptions) throw FloppyIOException(code, message);
  return code;
}
