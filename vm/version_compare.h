// Ordering of three-part version numbers (major.minor.release).
#ifndef VMPILOT_VM_VERSION_COMPARE_H_
#define VMPILOT_VM_VERSION_COMPARE_H_

#include <stdio.h>

#include <string>

// True when major.minor.release is strictly later than
// ref_major.ref_minor.ref_release; equal versions are not later.
inline bool version_later_than(int major, int minor, int release, int ref_major, int ref_minor,
                               int ref_release) {
  if (major != ref_major) return major > ref_major;
  if (minor != ref_minor) return minor > ref_minor;
  return release > ref_release;
}

// The same for a version text such as VirtualBox prints it ("7.0.14",
// "4.3.0_OSE r1"); false when the text does not begin with three numbers.
inline bool version_text_later_than(const std::string& version, int major, int minor, int release) {
  int version_major = 0;
  int version_minor = 0;
  int version_release = 0;
  if (sscanf(version.c_str(), "%d.%d.%d", &version_major, &version_minor, &version_release) < 3) {
    return false;
  }
  return version_later_than(version_major, version_minor, version_release, major, minor, release);
}

#endif  // VMPILOT_VM_VERSION_COMPARE_H_
