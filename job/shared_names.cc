#include "job/shared_names.h"

bool is_plain_file_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxSharedNameBytes) return false;
  if (name == "." || name == "..") return false;
  return name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string shared_path(const std::string& name) { return std::string(kSharedDir) + "/" + name; }
