// Status reports to the client, the checkpoint handshake and the
// publication of the graphics URL and desktop address.
#include <cstdio>

#include "api/api_state.h"
#include "api/end_line.h"
#include "codes/error_codes.h"
#include "xml/strings.h"

namespace {

// Appends a formatted element, never past the buffer's last byte.
template <typename... Args>
void append_line(char* buffer, size_t size, const char* format, Args... args) {
  char line[512];  // room for %f of the largest double
  // The longest element, a byte count of 309 digits with six decimals, comes to about 350
  // characters, so its closing tag is not cut off.
  snprintf(line, sizeof line, format, args...);
  bounded_append(buffer, line, size);
}

// Callers' own reports and the timer thread's periodic ones share this slot, so the lock admits
// one writer at a time.
bool post_status_text(const char* text) {
  std::lock_guard<std::mutex> hold(api_state.status_post_mutex);
  return post(api_state.block->status_out, text);
}

// A null text is published as an empty one. Publishing again before the timer has posted replaces
// the earlier text.
void publish(const char* text, char* buffer, std::atomic<bool>& pending) {
  if (api_state.standalone) return;
  std::lock_guard<std::mutex> hold(api_state.publication_mutex);
  bounded_copy(buffer, text ? text : "", 256);
  // Set under the same lock as the copy, so the timer thread cannot post a half-written buffer.
  pending = true;
}

// Posts one publication if it is pending and the slot is free.
void post_publication(const char* format, const char* buffer, std::atomic<bool>& pending) {
  std::lock_guard<std::mutex> hold(api_state.publication_mutex);
  if (!pending) return;
  char message[kMsgBufferSize];
  snprintf(message, sizeof message, format, buffer);
  // A full slot leaves the flag set for a retry a second later. Holding the lock across post and
  // clear keeps a text published in between from losing its flag.
  if (post(api_state.block->graphics_out, message)) pending = false;
}

}  // namespace

int zoren_report_status(double cpu_time, double checkpoint_cpu_time, double fraction_done,
                        int other_pid, double bytes_sent, double bytes_received) {
  // Without a block (standalone, or a runtime that did not start) nothing is sent.
  if (api_state.standalone || !api_state.block) return 0;
  char message[kMsgBufferSize] = "";
  append_line(message, sizeof message, "<current_cpu_time>%e</current_cpu_time>\n", cpu_time);
  append_line(message, sizeof message, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
              checkpoint_cpu_time);
  append_line(message, sizeof message, "<fraction_done>%e</fraction_done>\n", fraction_done);
  // Zero means "not given" for the pid and both byte counts, so those elements are left out;
  // negative values are still sent.
  if (other_pid != 0)
    append_line(message, sizeof message, "<other_pid>%d</other_pid>\n", other_pid);
  if (bytes_sent != 0) {
    append_line(message, sizeof message, "<bytes_sent>%f</bytes_sent>\n", bytes_sent);
  }
  if (bytes_received != 0) {
    append_line(message, sizeof message, "<bytes_received>%f</bytes_received>\n", bytes_received);
  }
  // If the previous report is still waiting, it stays and this one is dropped with kErrWrite.
  return post_status_text(message) ? 0 : kErrWrite;
}

int zoren_report_basic_status(double cpu_time, double checkpoint_cpu_time, double fraction_done) {
  return zoren_report_status(cpu_time, checkpoint_cpu_time, fraction_done, 0, 0, 0);
}

bool post_periodic_status(double cpu_time, double checkpoint_cpu_time) {
  if (api_state.standalone || !api_state.block) return true;
  char message[1024] = "";
  append_line(message, sizeof message, "<current_cpu_time>%e</current_cpu_time>\n", cpu_time);
  append_line(message, sizeof message, "<checkpoint_cpu_time>%e</checkpoint_cpu_time>\n",
              checkpoint_cpu_time);
  // A negative fraction means none has been set, and the element is left out.
  double fraction = api_state.fraction_done;
  if (fraction >= 0) {
    double start = api_state.fraction_done_start;
    double end = api_state.fraction_done_end;
    // Maps the fraction into the start-to-end range: 0.5 between 0.2 and 0.6 gives 0.2 + 0.5 * 0.4
    // = 0.4.
    append_line(message, sizeof message, "<fraction_done>%e</fraction_done>\n",
                start + fraction * (end - start));
  }
  return post_status_text(message);
}

// A true result leaves the caller inside a critical section, which zoren_checkpoint_done() must
// close; after false there is nothing to close.
bool zoren_should_checkpoint() {
  if (!api_state.ready_to_checkpoint) return false;
  enter_critical_section();
  return true;
}

int zoren_checkpoint_done() {
  double cpu = process_cpu_seconds() + api_state.api_init_data.wu_cpu_time;
  api_state.last_cpu_time = cpu;
  api_state.last_checkpoint_cpu_time = cpu;
  // The countdown is refilled while ready_to_checkpoint is still true, because the timer
  // decrements it only when that flag is false. Cleared first, the flag could be raised again at
  // once from the spent countdown.
  api_state.seconds_to_checkpoint = checkpoint_period_seconds();
  note_checkpoint_completed();
  // This may end the process or wait out a suspension, so the CPU times are stored before it.
  leave_critical_section();
  api_state.ready_to_checkpoint = false;
  return 0;
}

void zoren_publish_graphics_url(const char* url) {
  publish(url, api_state.graphics_url, api_state.graphics_url_pending);
}

void zoren_publish_desktop_addr(const char* address) {
  publish(address, api_state.desktop_addr, api_state.desktop_addr_pending);
}

// Both texts go through the one graphics_out slot, URL first. When both are pending, the address
// usually has to wait for a later call, after the client has emptied the slot.
void post_publications() {
  if (!api_state.block) return;
  post_publication("<web_graphics_url>%s</web_graphics_url>", api_state.graphics_url,
                   api_state.graphics_url_pending);
  post_publication("<remote_desktop_addr>%s</remote_desktop_addr>", api_state.desktop_addr,
                   api_state.desktop_addr_pending);
}
