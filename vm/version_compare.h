// Ordering of three-part version numbers (major.minor.release).
#ifndef VMPILOT_VM_VERSION_COMPARE_H_
#define VMPILOT_VM_VERSION_COMPARE_H_

// True when major.minor.release is strictly later than
// ref_major.ref_minor.ref_release; equal versions are not later.
inline bool version_later_than(int major, int minor, int release, int ref_major, int ref_minor,
                               int ref_release) {
  if (major != ref_major) return major > ref_major;
  if (minor != ref_minor) return minor > ref_minor;
  return release > ref_release;
}

#endif  // VMPILOT_VM_VERSION_COMPARE_H_
