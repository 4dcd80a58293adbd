// Placeholder entry point until the start-up sequence lands.
#include <cstdio>

int main() {
  std::fprintf(stderr, "vmpilot: start-up sequence not built yet\n");
  return 1;
}
