// The environment every VBoxManage command runs with.
//
// From 7.0 on VBoxManage translates what it prints by the caller's locale,
// and the VM control reads English labels. Each command therefore gets this
// process's environment with LANGUAGE removed and, where the host has the
// C.UTF-8 locale, LC_ALL=C.UTF-8; on a host without it LC_ALL is removed and
// LC_MESSAGES=C set, with LANG kept, so that the character set (and with it
// non-ASCII paths) survives.
#ifndef VMPILOT_VM_VBM_ENVIRONMENT_H_
#define VMPILOT_VM_VBM_ENVIRONMENT_H_

#include <string>
#include <vector>

// The rule above applied to "NAME=value" entries, in their order; the
// variables it sets come last.
std::vector<std::string> english_environment(const std::vector<std::string>& environment,
                                             bool have_c_utf8);

// The host has the C.UTF-8 locale; asked once per process.
bool host_has_c_utf8();

// This process's environment under the rule, as the null-terminated array a
// process start takes. It is built on the first call and again only when the
// environment changed since (VBOX_USER_HOME is set after start-up); the
// array stays valid until the next call. Not thread-safe: commands run from
// the driver's thread only.
char* const* vbm_child_environment();

#endif  // VMPILOT_VM_VBM_ENVIRONMENT_H_
