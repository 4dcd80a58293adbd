#include "ipc/soft_link.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "codes/error_codes.h"
#include "xml/strings.h"
#include "xml/text_search.h"

namespace {

constexpr int kLineSize = 512;

}  // namespace

int zoren_resolve_link(const char* logical, char* physical, int size) {
  if (logical == nullptr || physical == nullptr || size <= 0) return kErrNullPointer;
  bounded_copy(physical, logical, static_cast<size_t>(size));

  // A symbolic link already names the real file.
  struct stat info;
  if (lstat(logical, &info) == 0 && S_ISLNK(info.st_mode)) return 0;
  // Only a regular file holds a soft link: opening a FIFO would block.
  if (stat(logical, &info) == 0 && !S_ISREG(info.st_mode)) return 0;

  FILE* file = fopen(logical, "r");
  if (file == nullptr) return 0;
  char line[kLineSize];
  bool have_line = fgets(line, sizeof(line), file) != nullptr;
  fclose(file);
  if (!have_line) return 0;

  // The line is at most 511 characters, so a buffer of min(size, 512) cuts
  // the value exactly where the caller's buffer would.
  char target[kLineSize];
  if (extract_text(line, "<soft_link>", target, std::min(size, kLineSize))) {
    bounded_copy(physical, target, static_cast<size_t>(size));
  }
  return 0;
}
