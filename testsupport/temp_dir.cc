#include "testsupport/temp_dir.h"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace {

// The names in `dir` but "." and ".."; false when it cannot be read.
bool list_entries(const std::string& dir, std::vector<std::string>& names) {
  DIR* stream = opendir(dir.c_str());
  if (!stream) return false;
  while (dirent* entry = readdir(stream)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      names.push_back(entry->d_name);
    }
  }
  closedir(stream);
  return true;
}

// Removes what is inside `dir`; true when it is empty afterwards.
bool remove_entries(const std::string& dir, mode_t mode) {
  // A test may have taken away read, write or search permission to see what
  // the code does then; the owner gets them back so that the tree goes.
  if ((mode & S_IRWXU) != S_IRWXU) chmod(dir.c_str(), (mode & 07777) | S_IRWXU);
  std::vector<std::string> names;
  bool removed = list_entries(dir, names);
  for (const std::string& name : names) removed = remove_dir_tree(dir + "/" + name) && removed;
  return removed;
}

}  // namespace

bool remove_dir_tree(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return errno == ENOENT;
  if (!S_ISDIR(info.st_mode)) return unlink(path.c_str()) == 0;
  remove_entries(path, info.st_mode);
  return rmdir(path.c_str()) == 0;
}

TEMP_DIR::TEMP_DIR(const std::string& prefix) {
  const char* base = getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
  if (mkdtemp(pattern.data())) path = pattern;
}

TEMP_DIR::~TEMP_DIR() { remove(); }

bool TEMP_DIR::remove() {
  if (path.empty()) return true;
  bool removed = remove_dir_tree(path);
  path.clear();
  return removed;
}

bool TEMP_DIR::clear() const {
  struct stat info;
  return !path.empty() && lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
         remove_entries(path, info.st_mode);
}
