// The least a caller must do to run a program and collect what it prints:
// posix_spawnp with standard output and error on one pipe, read to end of
// file, waitpid. The reference the command runner is measured against, and
// the per-second command of the loop's floor.
#ifndef VMPILOT_BENCH_BARE_SPAWN_H_
#define VMPILOT_BENCH_BARE_SPAWN_H_

#include <string>

// Runs argv (argv[0] looked up on PATH) with `envp`; replaces `output` with
// what it printed. False when it could not be started.
bool bare_spawn(char* const argv[], char* const envp[], std::string& output);

#endif  // VMPILOT_BENCH_BARE_SPAWN_H_
