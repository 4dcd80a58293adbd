// FloppyIO: a message channel to the guest through a fixed-size image file
// that the VM sees as a floppy disk.
//
// Layout of the 28672-byte image (host view; F_REVERSED swaps the roles):
//   [0, 14335)       outgoing text area, NUL-padded
//   [14335, 28670)   incoming text area, NUL-padded
//   28670            outgoing sync flag (1: unread text waiting for the peer)
//   28671            incoming sync flag
// Failures are recorded in error_code / error_text (newest message first,
// older ones nested in parentheses). Only with F_RAISE are they also thrown
// as FloppyIOException; the object exists either way.
#ifndef VMPILOT_FLOPPYIO_FLOPPYIO_H_
#define VMPILOT_FLOPPYIO_FLOPPYIO_H_

#include <exception>
#include <fstream>
#include <memory>
#include <string>

// Constructor flags, combined by OR.
inline constexpr int F_NOCLEAR = 1;    // do not zero the image after opening
inline constexpr int F_NOCREATE = 2;   // keep an existing file; create only if missing
inline constexpr int F_HANDSHAKE = 4;  // wait for the peer through the sync flags
inline constexpr int F_RAISE = 8;      // also throw FloppyIOException on failures
inline constexpr int F_REVERSED = 16;  // the guest's view of the layout

class FloppyIOException : public std::exception {
 public:
  FloppyIOException(int code, const std::string& message);
  ~FloppyIOException() override;
  // The message, ". Error code = " and the code.
  const char* what() const noexcept override;

  int code;
  std::string message;

 private:
  std::string what_text_;
};

class FloppyIO {
 public:
  // Opens (or creates) and, unless F_NOCLEAR, zeroes the image.
  FloppyIO(const std::string& filename, int flags);
  virtual ~FloppyIO();

  FloppyIO(const FloppyIO&) = delete;
  FloppyIO& operator=(const FloppyIO&) = delete;

  // No error recorded and the file stream in a good state.
  bool is_usable();
  // Writes the text (at most 14334 characters) into the outgoing area and
  // raises the outgoing flag. Returns the number of characters written or a
  // negative error code.
  int put_text(const std::string& text);
  // Reads the incoming area up to its first NUL and clears the incoming flag.
  // Returns the text's length or a negative error code.
  int get_text(std::string& text);
  // Writes zeros over the whole image.
  void wipe();

  int in_offset = 0;
  int in_size = 0;
  int out_offset = 0;
  int out_size = 0;
  int in_sync_offset = 0;
  int out_sync_offset = 0;
  bool handshake = false;
  int handshake_timeout = 5;  // seconds
  int error_code = 0;
  std::string error_text;
  bool raise_exceptions = false;
  std::unique_ptr<std::fstream> stream;
  int image_size = 28672;

 private:
  // Opens the image (an own file of the slot) into `stream`; a file found
  // empty clears `no_clear`. False when it cannot be opened.
  bool open_image(const std::string& filename, int access, bool& no_clear);
  int record_error(int code, const std::string& message);
  int wait_for_sync(int offset, char wanted, int limit_seconds);
};

#endif  // VMPILOT_FLOPPYIO_FLOPPYIO_H_
