// Trickle-up messages: "trickle_up.xml" in the slot directory and a notice
// that the timer thread posts to the client.
//
// The file holds one message. With a client, every message goes through a
// queue (in memory, and in "zoren_trickle_up_queue" so that a kill loses
// none): the head is written to the file, its notice posted, and it leaves
// the queue only once the client was seen to take that notice. The next
// message is written after trickle_up_out stayed empty for 2 seconds, since
// the client reads the file just after it takes the notice. A restart that
// finds a head whose notice was posted but not seen taken posts it again
// before anything else is written: delivery is in order and at least once.
// Standalone, no notice is ever taken: a send overwrites the file.
#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "api/api_state.h"
#include "codes/error_codes.h"
#include "sys/clock.h"
#include "sys/files.h"
#include "sys/no_follow.h"
#include "sys/own_file.h"
#include "sys/stop_request.h"

namespace {

constexpr const char kTrickleFile[] = "trickle_up.xml";
constexpr const char kQueueFile[] = "zoren_trickle_up_queue";
constexpr const char kQueueTempFile[] = "zoren_trickle_up_queue.tmp";
// Messages and bytes that may wait behind the one in the file.
constexpr size_t kWaitingEntries = 16;
constexpr size_t kWaitingBytes = 65536;
// Bound of a queue file read back: the head and the waiting ones, each of
// which may exceed kWaitingBytes alone when nothing else waits.
constexpr size_t kQueueFileBytes = 4 * kWaitingBytes;
constexpr const char kPostedMark[] = " posted";
// Ticks (0.1 s) the slot stays empty after the notice was taken.
constexpr int kSettleTicks = 20;

// Every file of the trickle-up state is opened here, as vmpilot's own slot
// files are: for writing (a descriptor, or -1; `fresh` for a temporary) and
// for reading back whole (0, or the error).
int open_for_writing(const char* name, bool fresh) {
  int fd;
  return open_own_file(name, fresh ? kOwnFileFresh : kOwnFileRewrite, fd) == 0 ? fd : -1;
}

int read_whole(const char* name, std::string& content, size_t max_bytes) {
  int fd;
  int result = open_own_file(name, kOwnFileRead, fd);
  if (result != 0) return result;
  result = read_bounded(fd, max_bytes, content);
  close(fd);
  return result;
}

// 0 when all `size` bytes were written.
int write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kErrWrite;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return 0;
}

std::string trickle_file_text(const TRICKLE_UP& t) {
  return "<variety>" + t.variety + "</variety>\n" + t.text;
}

int write_trickle_file(const TRICKLE_UP& t) {
  int fd = open_for_writing(kTrickleFile, false);
  if (fd < 0) return kErrFopen;
  std::string head = "<variety>" + t.variety + "</variety>\n";
  bool complete = write_all(fd, head.data(), head.size()) == 0 &&
                  (t.text.empty() || write_all(fd, t.text.data(), t.text.size()) == 0);
  if (close(fd) != 0) complete = false;
  return complete ? 0 : kErrWrite;
}

bool trickle_file_holds(const TRICKLE_UP& t) {
  std::string content;
  std::string expected = trickle_file_text(t);
  if (read_whole(kTrickleFile, content, expected.size() + 1) != 0) return false;
  return content == expected;
}

bool has_client() { return !api_state.standalone && api_state.block; }

// The messages behind the one the file holds (or will hold next).
size_t waiting_entries() {
  size_t size = api_state.trickle_queue.size();
  return api_state.trickle_head != TRICKLE_HEAD::kWaiting && size > 0 ? size - 1 : size;
}

size_t waiting_bytes() {
  size_t bytes = 0;
  size_t skip = api_state.trickle_queue.size() - waiting_entries();
  for (const TRICKLE_UP& t : api_state.trickle_queue) {
    if (skip > 0) {
      --skip;
      continue;
    }
    bytes += t.variety.size() + t.text.size();
  }
  return bytes;
}

// The queue file: per message "VARIETY_BYTES TEXT_BYTES\n", the variety, the
// text and "\n"; the head's line ends in " posted" once its notice was
// posted. Written aside and renamed; removed when the queue is empty.
// Caller holds trickle_mutex.
void save_queue() {
  if (api_state.trickle_queue.empty()) {
    unlink(kQueueFile);
    return;
  }
  std::string content;
  bool head = true;
  for (const TRICKLE_UP& t : api_state.trickle_queue) {
    content += std::to_string(t.variety.size()) + " " + std::to_string(t.text.size());
    if (head && api_state.trickle_head == TRICKLE_HEAD::kPosted) content += kPostedMark;
    content += "\n" + t.variety + t.text + "\n";
    head = false;
  }
  int fd = open_for_writing(kQueueTempFile, true);
  if (fd < 0) return;
  bool written = write_all(fd, content.data(), content.size()) == 0;
  // On disk before it replaces the older queue: a crash must not leave an
  // empty file in its place.
  written = fsync(fd) == 0 && written;
  if (close(fd) != 0) written = false;
  if (!written || rename(kQueueTempFile, kQueueFile) != 0) unlink(kQueueTempFile);
}

void log_trickle(const char* what, const std::string& variety) {
  char prefix[256];
  fprintf(stderr, "%s %s trickle-up of variety %s\n", api_time_prefix(prefix, sizeof prefix), what,
          variety.c_str());
}

// Reads the queue file's messages into `queue`, up to the first fault.
void parse_trickle_queue(const std::string& content, std::deque<TRICKLE_UP>& queue,
                         bool& head_posted) {
  queue.clear();
  head_posted = false;
  size_t at = 0;
  while (at < content.size() && queue.size() < kWaitingEntries + 1) {
    size_t line_end = content.find('\n', at);
    if (line_end == std::string::npos) break;
    std::string line = content.substr(at, line_end - at);
    size_t variety_bytes = 0, text_bytes = 0;
    int used = 0;
    if (sscanf(line.c_str(), "%zu %zu%n", &variety_bytes, &text_bytes, &used) != 2) break;
    std::string rest = line.substr(used);
    bool posted = rest == kPostedMark;
    // Only the head's notice can have been posted.
    if (!rest.empty() && !(posted && queue.empty())) break;
    at = line_end + 1;
    if (variety_bytes > content.size() - at || text_bytes > content.size() - at - variety_bytes) {
      break;
    }
    queue.push_back(
        {content.substr(at, variety_bytes), content.substr(at + variety_bytes, text_bytes)});
    if (posted) head_posted = true;
    at += variety_bytes + text_bytes + 1;
  }
}

}  // namespace

int zoren_send_trickle_up(const char* variety, const char* text) {
  if (!variety) variety = "";
  if (!text) text = "";
  TRICKLE_UP message{variety, text};
  std::lock_guard<std::mutex> hold(api_state.trickle_mutex);
  if (!has_client()) {
    int result = write_trickle_file(message);
    if (result == 0) api_state.trickle_up_notice = true;
    return result;
  }
  size_t size = message.variety.size() + message.text.size();
  // One message always fits when nothing waits, however long it is.
  if (waiting_entries() >= kWaitingEntries ||
      (waiting_entries() > 0 && waiting_bytes() + size > kWaitingBytes)) {
    return kErrBufferOverflow;
  }
  api_state.trickle_queue.push_back(message);
  // Recorded before the file is written: a kill in between leaves it queued.
  save_queue();
  bool write_now = api_state.trickle_queue.size() == 1 &&
                   api_state.trickle_head == TRICKLE_HEAD::kWaiting &&
                   api_state.trickle_settle_since < 0;
  if (!write_now) return 0;
  int result = write_trickle_file(message);
  if (result != 0) {
    api_state.trickle_queue.pop_back();
    save_queue();
    return result;
  }
  api_state.trickle_head = TRICKLE_HEAD::kWritten;
  api_state.trickle_up_notice = true;
  return 0;
}

void load_trickle_queue() {
  std::lock_guard<std::mutex> hold(api_state.trickle_mutex);
  api_state.trickle_queue.clear();
  api_state.trickle_head = TRICKLE_HEAD::kWaiting;
  api_state.trickle_settle_since = -1;
  std::string content;
  if (read_whole(kQueueFile, content, kQueueFileBytes) != 0) return;
  bool head_posted = false;
  parse_trickle_queue(content, api_state.trickle_queue, head_posted);
  if (api_state.trickle_queue.empty() || !has_client()) return;
  const TRICKLE_UP& head = api_state.trickle_queue.front();
  if (head_posted && slot_is_full(api_state.block->trickle_up_out)) {
    // The client has not taken the earlier run's notice yet: it still stands.
    api_state.trickle_head = TRICKLE_HEAD::kPosted;
  } else if (trickle_file_holds(head)) {
    // Its notice may never have reached the client: posted again first.
    api_state.trickle_head = TRICKLE_HEAD::kWritten;
    api_state.trickle_up_notice = true;
  } else if (path_exists(kTrickleFile)) {
    // The file of an earlier message may not have been read: it too gets its
    // two seconds before the head replaces it.
    api_state.trickle_settle_since = api_state.tick_count;
  }
}

void advance_trickle_queue() {
  if (!has_client()) return;
  std::lock_guard<std::mutex> hold(api_state.trickle_mutex);
  MESSAGE_CHANNEL& slot = api_state.block->trickle_up_out;
  if (api_state.trickle_up_notice) {
    if (post(slot, "<have_new_trickle_up/>\n")) {
      api_state.trickle_up_notice = false;
      if (api_state.trickle_head == TRICKLE_HEAD::kWritten && !api_state.trickle_queue.empty()) {
        api_state.trickle_head = TRICKLE_HEAD::kPosted;
        save_queue();
        log_trickle("sent", api_state.trickle_queue.front().variety);
      }
    }
    return;
  }
  if (api_state.trickle_head == TRICKLE_HEAD::kPosted) {
    if (slot_is_full(slot)) return;
    // Taken: the client reads the file now.
    api_state.trickle_queue.pop_front();
    api_state.trickle_head = TRICKLE_HEAD::kWaiting;
    api_state.trickle_taken_count += 1;
    save_queue();
    api_state.trickle_settle_since = api_state.tick_count;
    return;
  }
  if (api_state.trickle_settle_since >= 0) {
    if (api_state.tick_count - api_state.trickle_settle_since < kSettleTicks) return;
    api_state.trickle_settle_since = -1;
  }
  if (api_state.trickle_queue.empty() || api_state.trickle_head != TRICKLE_HEAD::kWaiting) return;
  if (write_trickle_file(api_state.trickle_queue.front()) != 0) return;  // tried again next second
  api_state.trickle_head = TRICKLE_HEAD::kWritten;
  api_state.trickle_up_notice = true;
}

std::vector<TRICKLE_LEFT> trickle_ups_left() {
  std::vector<TRICKLE_LEFT> left;
  std::lock_guard<std::mutex> hold(api_state.trickle_mutex);
  bool head = true;
  for (const TRICKLE_UP& t : api_state.trickle_queue) {
    left.push_back({t.variety, head && api_state.trickle_head == TRICKLE_HEAD::kPosted});
    head = false;
  }
  return left;
}

int drain_trickle_queue(double idle_seconds, double most_seconds) {
  if (!has_client()) return kDrainDelivered;
  {
    std::lock_guard<std::mutex> hold(api_state.trickle_mutex);
    if (api_state.trickle_queue.empty() && !api_state.trickle_up_notice) return kDrainDelivered;
    char prefix[256];
    fprintf(stderr,
            "%s Waiting for the client to take %zu trickle-ups (until none is taken for %.0f s, "
            "at most %.0f s).\n",
            api_time_prefix(prefix, sizeof prefix), api_state.trickle_queue.size(), idle_seconds,
            most_seconds);
  }
  double start = monotonic_seconds();
  double last_taken_at = start;
  int taken = api_state.trickle_taken_count;
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(api_state.trickle_mutex);
      if (api_state.trickle_queue.empty() && !api_state.trickle_up_notice) return kDrainDelivered;
    }
    double now = monotonic_seconds();
    if (api_state.trickle_taken_count != taken) {
      taken = api_state.trickle_taken_count;
      last_taken_at = now;
    }
    if (api_state.timer_stopped) return kDrainNoTimer;
    if (now - last_taken_at >= idle_seconds) return kDrainIdle;
    if (now - start >= most_seconds) return kDrainTooLong;
    if (stop_requested()) return kDrainStopped;
    sleep_seconds(0.1);
  }
}
