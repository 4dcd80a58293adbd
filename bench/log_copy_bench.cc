// Log copy benchmark: the wall time of one pass of update_log_copy against
// the pass's budget of 0.1 s, for the passes that cost the most:
//   - a fresh copy of a 4 GiB VBox.log that is almost all a hole (cut to
//     its head and newest bytes),
//   - a fresh copy of a 16 MiB log of lines (the largest copied whole),
//   - a pass after a cut log grew by 2 MiB (cut afresh).
// Each figure is the median over the rounds; the page cache is warm, as it
// is for a log VirtualBox has just written.
//
// Usage: log_copy_bench [--rounds=R] [--rows=FILE]
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench/measure.h"
#include "sys/log_copy.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr double kPassBudgetSeconds = 0.1;

bool write_at(const std::string& path, off_t offset, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
  if (fd < 0) return false;
  bool ok = pwrite(fd, text.data(), text.size(), offset) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && ok;
}

// One pass of the copy; its wall time, or -1 when it failed.
double timed_pass(const std::string& source, const std::string& copy, LOG_COPY_MARK& mark) {
  int fd = open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  COST_SAMPLE start = cost_now();
  int result = update_log_copy(fd, copy.c_str(), mark);
  double seconds = cost_since(start).wall_seconds;
  close(fd);
  return result == 0 ? seconds : -1;
}

std::string lines_of(size_t size) {
  std::string line = "00:00:01.000000 a line of a long VirtualBox log ...................\n";
  std::string text;
  text.reserve(size);
  while (text.size() + line.size() <= size) text += line;
  text.append(size - text.size(), '.');
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = int_option(argc, argv, "rounds", 7);
  FILE* rows = open_rows(argc, argv);
  if (!rows || argc > 1) {
    fprintf(stderr, "usage: log_copy_bench [--rounds=R] [--rows=FILE]\n");
    return 2;
  }
  TEMP_DIR dir("log_copy_bench");
  if (dir.path.empty()) return 1;
  const std::string sparse = dir.path + "/sparse.log";
  const std::string whole = dir.path + "/whole.log";
  const std::string copy = dir.path + "/copy.log";
  const off_t kSparseSize = 4LL << 30;
  bool ok = write_at(sparse, 0, "00:00:00.000100 VirtualBox VM starting\n") &&
            write_at(sparse, kSparseSize - 16, "\nnewest line...\n") &&
            write_at(whole, 0, lines_of(kLogCopyMaxBytes));
  const std::string growth = lines_of(2 << 20);

  std::vector<double> sparse_fresh, whole_fresh, cut_again;
  for (int round = 0; ok && round < rounds; ++round) {
    LOG_COPY_MARK mark;
    double seconds = timed_pass(sparse, copy, mark);
    sparse_fresh.push_back(seconds);
    ok = seconds >= 0 && write_at(sparse, kSparseSize + round * growth.size(), growth);
    seconds = timed_pass(sparse, copy, mark);
    cut_again.push_back(seconds);
    ok = ok && seconds >= 0;
    LOG_COPY_MARK whole_mark;
    seconds = timed_pass(whole, copy, whole_mark);
    whole_fresh.push_back(seconds);
    ok = ok && seconds >= 0;
    struct stat info;
    ok = ok && stat(copy.c_str(), &info) == 0 && info.st_size == kLogCopyMaxBytes;
  }
  if (!ok) {
    fprintf(stderr, "log_copy_bench: the benchmark could not run\n");
    return 1;
  }
  const RATIO_GOAL within_budget = {1.0, false};
  struct FIGURE {
    const char* name;
    const std::vector<double>& seconds;
  } figures[] = {
      {"log copy pass, 4 GiB sparse log, fresh cut copy", sparse_fresh},
      {"log copy pass, cut log grown by 2 MiB", cut_again},
      {"log copy pass, 16 MiB log copied whole", whole_fresh},
  };
  for (const FIGURE& figure : figures) {
    double seconds = median(figure.seconds);
    print_row(rows, std::string(figure.name) + " vs 0.1 s budget", per_call_text(seconds),
              per_call_text(kPassBudgetSeconds), seconds / kPassBudgetSeconds, within_budget);
  }
  if (rows != stdout) fclose(rows);
  return 0;
}
