/*
 * Reduces the samples of a run to per-second rates, repeated takes to three figures, and a growing
 * log to a count of newlines. The functions share no state. For the log, the caller keeps the
 * offset and the line total and hands both back on the next call, so bytes already counted are not
 * read again.
 */
#include "bench/job_figures.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "bench/measure.h"

bool steady_rates(const std::vector<COST_POINT>& points, STEADY_RATES& rates) {
  if (points.empty()) return false;
  const double end = points.back().at;
  const COST_POINT* from = nullptr;
  const COST_POINT* to = nullptr;
  for (const COST_POINT& p : points) {
    // With samples in time order and times from 0 up, the last sample passes both tests, so
    // neither pointer is still null after the loop.
    if (!from && p.at >= end / 4) from = &p;
    if (!to && p.at >= end * 3 / 4) to = &p;
  }
  double seconds = to->at - from->at;
  // A single sample, or samples with equal times, would lead to a division by zero. `rates` is
  // left untouched here.
  if (seconds <= 0) return false;
  rates.seconds = seconds;
  rates.own_cpu = (to->own_cpu - from->own_cpu) / seconds;
  rates.children_cpu = (to->children_cpu - from->children_cpu) / seconds;
  rates.calls = (to->calls - from->calls) / seconds;
  return true;
}

SPREAD spread_of(const std::vector<double>& values) {
  SPREAD s;
  if (values.empty()) return s;
  s.min = *std::min_element(values.begin(), values.end());
  s.max = *std::max_element(values.begin(), values.end());
  s.median = median(values);
  return s;
}

bool count_new_lines(const std::string& path, int64_t& offset, double& lines) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A missing file counts as an empty log only while nothing has been read; after that it has
  // vanished, which is an error.
  if (fd < 0) return errno == ENOENT && offset == 0;
  bool ok = true;
  struct stat st;
  // A size below the offset means the log was cut, and the old position no longer marks the end of
  // the counted text.
  if (fstat(fd, &st) != 0 || st.st_size < offset ||
      lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
    ok = false;
  }
  char buffer[16384];
  while (ok) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    lines += static_cast<double>(std::count(buffer, buffer + n, '\n'));
    // The offset moves by bytes, not lines, so an unfinished last line is counted once, when its
    // newline arrives.
    offset += n;
  }
  close(fd);
  return ok;
}
