// Trickle-up messages: "trickle_up.xml" in the slot directory and a notice
// that the timer thread posts to the client.
#include <cstdio>
#include <cstring>

#include "api/api_state.h"
#include "sys/files.h"

int zoren_send_trickle_up(const char* variety, const char* text) {
  if (!variety) variety = "";
  if (!text) text = "";
  FILE* file = open_stream("trickle_up.xml", "wb");
  if (!file) return -108;
  fprintf(file, "<variety>%s</variety>\n", variety);
  size_t length = strlen(text);
  bool complete = length == 0 || fwrite(text, 1, length, file) == length;
  // A failure that shows only when the buffer is flushed is a short write too.
  complete = !ferror(file) && complete;
  if (fclose(file) != 0) complete = false;
  if (!complete) return -103;
  api_state.trickle_up_notice = true;
  return 0;
}
