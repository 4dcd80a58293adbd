#include "tools/check_testutil.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "sim/sim_harness.h"

SCRATCH_DIR::SCRATCH_DIR() {
  char pattern[] = "/tmp/vmpilot_check_test.XXXXXX";
  path = mkdtemp(pattern) ? pattern : "";
}

SCRATCH_DIR::~SCRATCH_DIR() {
  std::error_code ignored;
  if (!path.empty()) std::filesystem::remove_all(path, ignored);
}

std::string SCRATCH_DIR::write(const std::string& name, const std::string& content) const {
  std::string file = path + "/" + name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << content;
  return file;
}

std::string SCRATCH_DIR::write_job(const std::string& body) const {
  return write("vbox_job.xml", "<vbox_job>\n" + body + "</vbox_job>\n");
}

std::string test_sim_dir() { return SIM_HARNESS::bin_dir(); }
