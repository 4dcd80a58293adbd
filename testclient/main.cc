// zoren_testclient: stands in for the ZOREN client in tests and demos.
#include <cstdio>
#include <string>
#include <vector>

#include "testclient/client_run.h"
#include "testclient/client_script.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  CLIENT_CONFIG config;
  std::string error;
  if (!parse_client_args(args, config, error)) {
    fprintf(stderr, "zoren_testclient: %s\n", error.c_str());
    fprintf(stderr, "usage: zoren_testclient --slot DIR [options] -- PROGRAM [ARGS...]\n");
    return 2;
  }
  return run_client(config);
}
