// Trickle-up messages: "trickle_up.xml" in the slot directory and a notice
// that the timer thread posts to the client.
//
// The file holds one message. With a client, a message sent while the client
// may not yet have read the last one waits in a queue (in memory, and in
// "zoren_trickle_up_queue" so that a restart keeps it). The next message is
// written once the notice of the last one was posted, taken, and
// trickle_up_out has stayed empty for 2 seconds, since the client reads the
// file just after it takes the notice. Standalone, no notice is ever taken:
// a send overwrites the file.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/api_state.h"
#include "sys/clock.h"
#include "sys/files.h"
#include "sys/no_follow.h"
#include "sys/own_file.h"
#include "xml/error_codes.h"

namespace {

constexpr const char kTrickleFile[] = "trickle_up.xml";
constexpr const char kQueueFile[] = "zoren_trickle_up_queue";
constexpr const char kQueueTempFile[] = "zoren_trickle_up_queue.tmp";
constexpr size_t kQueueEntries = 16;
constexpr size_t kQueueBytes = 65536;
// Ticks (0.1 s) the slot stays empty after the notice was taken.
constexpr int kSettleTicks = 20;

int write_trickle_file(const char* variety, const char* text, size_t length) {
  FILE* file = open_own_stream(kTrickleFile, kOwnFileRewrite);
  if (!file) return kErrFopen;
  fprintf(file, "<variety>%s</variety>\n", variety);
  bool complete = length == 0 || fwrite(text, 1, length, file) == length;
  // A failure that shows only when the buffer is flushed is a short write too.
  complete = !ferror(file) && complete;
  if (fclose(file) != 0) complete = false;
  return complete ? 0 : kErrWrite;
}

size_t queued_bytes() {
  size_t bytes = 0;
  for (const TRICKLE_UP& t : api_state.trickle_queue) bytes += t.variety.size() + t.text.size();
  return bytes;
}

// The queue file: per message "VARIETY_BYTES TEXT_BYTES\n", the variety, the
// text and "\n". Written aside and renamed; removed when the queue is empty.
// Caller holds trickle_mutex.
void save_queue() {
  if (api_state.trickle_queue.empty()) {
    unlink(kQueueFile);
    return;
  }
  std::string content;
  for (const TRICKLE_UP& t : api_state.trickle_queue) {
    content += std::to_string(t.variety.size()) + " " + std::to_string(t.text.size()) + "\n";
    content += t.variety + t.text + "\n";
  }
  int fd;
  if (open_own_file(kQueueTempFile, kOwnFileFresh, fd) != 0) return;
  bool written = write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  close(fd);
  if (!written || rename(kQueueTempFile, kQueueFile) != 0) unlink(kQueueTempFile);
}

bool has_client() { return !api_state.standalone && api_state.block; }

}  // namespace

int zoren_send_trickle_up(const char* variety, const char* text) {
  if (!variety) variety = "";
  if (!text) text = "";
  size_t length = strlen(text);
  std::lock_guard<std::mutex> hold(api_state.trickle_mutex);
  if (!has_client() || (!api_state.trickle_in_flight && api_state.trickle_queue.empty())) {
    int result = write_trickle_file(variety, text, length);
    if (result != 0) return result;
    api_state.trickle_up_notice = true;
    api_state.trickle_in_flight = true;
    api_state.trickle_slot_empty_since = -1;
    return 0;
  }
  size_t size = strlen(variety) + length;
  if (api_state.trickle_queue.size() >= kQueueEntries || queued_bytes() + size > kQueueBytes) {
    char prefix[256];
    fprintf(stderr,
            "%s Trickle-up queue full (%zu messages, %zu bytes): dropped the trickle-up of "
            "variety %s (%zu bytes).\n",
            api_time_prefix(prefix, sizeof prefix), api_state.trickle_queue.size(), queued_bytes(),
            variety, size);
    return kErrBufferOverflow;
  }
  api_state.trickle_queue.push_back({variety, text});
  save_queue();
  return 0;
}

void load_trickle_queue() {
  std::lock_guard<std::mutex> hold(api_state.trickle_mutex);
  api_state.trickle_queue.clear();
  std::string content;
  int fd;
  if (open_own_file(kQueueFile, kOwnFileRead, fd) != 0) return;
  int read_result = read_bounded(fd, kQueueBytes + 4096, content);
  close(fd);
  if (read_result != 0) return;
  size_t at = 0;
  while (at < content.size() && api_state.trickle_queue.size() < kQueueEntries) {
    size_t variety_bytes = 0, text_bytes = 0;
    int used = 0;
    if (sscanf(content.c_str() + at, "%zu %zu\n%n", &variety_bytes, &text_bytes, &used) != 2 ||
        used == 0) {
      break;
    }
    at += used;
    if (variety_bytes > content.size() - at || text_bytes > content.size() - at - variety_bytes) {
      break;
    }
    TRICKLE_UP t{content.substr(at, variety_bytes), content.substr(at + variety_bytes, text_bytes)};
    at += variety_bytes + text_bytes + 1;
    api_state.trickle_queue.push_back(t);
  }
  // The file of the earlier run may not have been read: it too gets its
  // two seconds before the next message replaces it.
  api_state.trickle_in_flight = !api_state.trickle_queue.empty() && path_exists(kTrickleFile);
  api_state.trickle_slot_empty_since = -1;
}

void advance_trickle_queue() {
  if (!has_client()) return;
  std::lock_guard<std::mutex> hold(api_state.trickle_mutex);
  MESSAGE_CHANNEL& slot = api_state.block->trickle_up_out;
  if (api_state.trickle_up_notice) {
    if (post(slot, "<have_new_trickle_up/>\n")) {
      api_state.trickle_up_notice = false;
      api_state.trickle_slot_empty_since = -1;
    }
    return;
  }
  if (api_state.trickle_in_flight) {
    if (slot_is_full(slot)) {
      api_state.trickle_slot_empty_since = -1;
      return;
    }
    int tick = api_state.tick_count;
    if (api_state.trickle_slot_empty_since < 0) {
      api_state.trickle_slot_empty_since = tick;
      return;
    }
    if (tick - api_state.trickle_slot_empty_since < kSettleTicks) return;
    api_state.trickle_in_flight = false;
  }
  if (api_state.trickle_queue.empty()) return;
  const TRICKLE_UP& next = api_state.trickle_queue.front();
  int result = write_trickle_file(next.variety.c_str(), next.text.data(), next.text.size());
  if (result != 0) return;  // tried again next second
  api_state.trickle_queue.pop_front();
  save_queue();
  api_state.trickle_up_notice = true;
  api_state.trickle_in_flight = true;
  api_state.trickle_slot_empty_since = -1;
}

void drain_trickle_queue(double seconds) {
  if (!has_client()) return;
  double deadline = monotonic_seconds() + seconds;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(api_state.trickle_mutex);
      bool delivered = api_state.trickle_queue.empty() && !api_state.trickle_up_notice &&
                       !slot_is_full(api_state.block->trickle_up_out);
      if (delivered) return;
    }
    if (monotonic_seconds() >= deadline || api_state.timer_stopped) return;
    sleep_seconds(0.5);
  }
}
