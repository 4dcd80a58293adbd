// Runs a fuzz target over saved inputs without libFuzzer, so that every
// build (plain, sanitizer, either compiler) replays the seed corpus and the
// inputs that once crashed. Arguments are files or directories; the files of
// a directory run in name order. A failing input aborts the run.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

bool is_dir(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Regular files of `dir`, sorted; hidden files (.gitkeep) are left out.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> files;
  DIR* d = opendir(dir.c_str());
  if (!d) return files;
  while (dirent* entry = readdir(d)) {
    if (entry->d_name[0] == '.') continue;
    std::string path = dir + "/" + entry->d_name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.push_back(path);
  }
  closedir(d);
  std::sort(files.begin(), files.end());
  return files;
}

// Like libFuzzer: a heap copy of exactly the input's size, so that a read
// past its end is caught (new[0] too gives a valid pointer).
void run_bytes(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  LLVMFuzzerTestOneInput(copy.get(), bytes.size());
}

bool run_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    fprintf(stderr, "replay: cannot read %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  // Named first, so that the input of a crash shows in the test output.
  printf("replaying %s\n", path.c_str());
  fflush(stdout);
  run_bytes(bytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s file-or-directory...\n", argv[0]);
    return 2;
  }
  // Targets change the working directory, so relative paths are resolved
  // before they start.
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    char* resolved = realpath(argv[i], nullptr);
    if (!resolved) {
      fprintf(stderr, "replay: cannot find %s\n", argv[i]);
      return 1;
    }
    paths.push_back(resolved);
    free(resolved);
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  int count = 0;
  for (const std::string& path : paths) {
    std::vector<std::string> files = is_dir(path) ? files_in(path) : std::vector<std::string>{path};
    for (const std::string& file : files) {
      if (!run_file(file)) return 1;
      ++count;
    }
  }
  // Also the empty input, which no corpus file stands for.
  run_bytes({});
  printf("replayed %d inputs\n", count + 1);
  return 0;
}
