#include "vm/fake_vbox_testutil.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "codes/error_codes.h"
#include "testsupport/files.h"

void FAKE_VBOX::answer(VBM_ARGS prefix, std::vector<std::string> outputs, int run_result) {
  rules.push_back(RULE{std::move(prefix), std::move(outputs), run_result, 0});
}

std::vector<VBM_ARGS> FAKE_VBOX::calls_of(const std::string& verb) const {
  std::vector<VBM_ARGS> found;
  for (const VBM_ARGS& call : calls) {
    if (!call.empty() && call[0] == verb) found.push_back(call);
  }
  return found;
}

int FAKE_VBOX::run(const VBM_ARGS& argv, int timeout_seconds, bool (*)(), std::string& output,
                   int& error_number) {
  error_number = 0;
  time_limits.push_back(timeout_seconds);
  VBM_ARGS args = argv;
  if (args.size() >= 2 && args[0] == "VBoxManage" && args[1] == "-q") {
    args.erase(args.begin(), args.begin() + 2);
  }
  calls.push_back(args);
  if (on_call) on_call(args);
  output.clear();
  for (RULE& rule : rules) {
    if (rule.prefix.size() > args.size()) continue;
    if (!std::equal(rule.prefix.begin(), rule.prefix.end(), args.begin())) continue;
    if (!rule.outputs.empty()) {
      size_t i = rule.used < rule.outputs.size() ? rule.used : rule.outputs.size() - 1;
      output = rule.outputs[i];
    }
    ++rule.used;
    return rule.run_result;
  }
  return 0;
}

int read_init_data(const std::string& path, TASK_INIT_DATA& data) {
  FILE* file = fopen(path.c_str(), "r");
  if (!file) return kErrFopen;
  data = TASK_INIT_DATA();
  int result = parse_init_data_file(file, data);
  fclose(file);
  return result;
}

void VmTest::SetUp() {
  ASSERT_FALSE(slot_dir_.path.empty());
  ASSERT_TRUE(working_dir_.enter(slot_dir_.path));
  // The resolved path, as the operations see it.
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  slot_ = cwd;
  vm_.context.clock = &clock_;
  vm_.context.runner = &vbox_;
  vm_.context.slot_dir = slot_;
  vm_.names.machine_name = "zoren_0123456789abcdef";
  vm_.machine_ref = vm_.names.machine_name;
  vm_.names.disk_image_file = "vm_image.vdi";
  vm_.hypervisor_version = "5.2.44";
  vm_.user_home_dir = slot_ + "/vbox_home";
}

void VmTest::TearDown() {
  if (!working_dir_.leave()) perror("chdir");
}

void VmTest::write_file(const std::string& path, const std::string& text) {
  for (size_t slash = path.find('/'); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    mkdir(path.substr(0, slash).c_str(), 0755);
  }
  std::ofstream(path, std::ios::binary) << text;
}

std::string VmTest::read_file(const std::string& path) { return ::read_file(path); }

bool VmTest::exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
