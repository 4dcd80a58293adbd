/*
 * Expands a compact table of guest OS families into the full list of type ids and tells whether a
 * given id is on it. The list is built from the table on first use and then shared by later calls,
 * so the table is the one place to edit when a family is added. cmd_createvm uses the test to
 * refuse an unknown --ostype.
 */
#include "sim/sim_os_types.h"

#include <algorithm>

namespace {

// Each family with the versions VirtualBox has ids for; "+" marks a name
// that also has a 64-bit id, "!" one that has only a 64-bit id.
const char* const kFamilies[] = {
    "Other+",
    "DOS",
    "Netware",
    "L4",
    "QNX",
    "JRockitVE",
    "Windows31",
    "Windows95",
    "Windows98",
    "WindowsMe",
    "WindowsNT3x",
    "WindowsNT4",
    "Windows2000",
    "WindowsXP+",
    "Windows2003+",
    "WindowsVista+",
    "Windows2008+",
    "Windows7+",
    "Windows8+",
    "Windows81+",
    "Windows2012!",
    "Windows10+",
    "Windows2016!",
    "Windows2019!",
    "Windows11!",
    "Windows2022!",
    "WindowsNT+",
    "Linux22",
    "Linux24+",
    "Linux26+",
    "Linux+",
    "ArchLinux+",
    "Debian+",
    "Debian31",
    "Debian4+",
    "Debian5+",
    "Debian6+",
    "Debian7+",
    "Debian8+",
    "Debian9+",
    "Debian10+",
    "Debian11+",
    "Debian12+",
    "OpenSUSE+",
    "OpenSUSE_Leap!",
    "OpenSUSE_Tumbleweed+",
    "SUSE_LE+",
    "Fedora+",
    "Gentoo+",
    "Mandriva+",
    "OpenMandriva_Lx+",
    "PCLinuxOS+",
    "Mageia+",
    "RedHat+",
    "RedHat3+",
    "RedHat4+",
    "RedHat5+",
    "RedHat6+",
    "RedHat7!",
    "RedHat8!",
    "RedHat9!",
    "Oracle+",
    "Oracle3+",
    "Oracle4+",
    "Oracle5+",
    "Oracle6+",
    "Oracle7!",
    "Oracle8!",
    "Oracle9!",
    "Turbolinux+",
    "Ubuntu+",
    "Ubuntu10_LTS+",
    "Ubuntu10+",
    "Ubuntu11+",
    "Ubuntu12_LTS+",
    "Ubuntu12+",
    "Ubuntu13+",
    "Ubuntu14_LTS+",
    "Ubuntu14+",
    "Ubuntu15+",
    "Ubuntu16_LTS+",
    "Ubuntu16+",
    "Ubuntu17+",
    "Ubuntu18_LTS+",
    "Ubuntu18+",
    "Ubuntu19+",
    "Ubuntu20_LTS!",
    "Ubuntu20!",
    "Ubuntu21!",
    "Ubuntu22_LTS!",
    "Ubuntu22!",
    "Ubuntu23!",
    "Lubuntu+",
    "Xubuntu+",
    "Xandros+",
    "Solaris+",
    "OpenSolaris+",
    "Solaris11!",
    "FreeBSD+",
    "OpenBSD+",
    "NetBSD+",
    "OS2Warp3",
    "OS2Warp4",
    "OS2Warp45",
    "OS2eCS",
    "OS2ArcaOS",
    "OS21x",
    "OS2",
    "MacOS+",
    "MacOS106+",
    "MacOS107!",
    "MacOS108!",
    "MacOS109!",
    "MacOS1010!",
    "MacOS1011!",
    "MacOS1012!",
    "MacOS1013!",
};

}  // namespace

const std::vector<std::string>& sim_os_types() {
  // A function-local static is initialised once, on the first call, so the returned reference
  // stays valid for later callers.
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    // The name is copied into a string because the mark is cut off it below.
    for (std::string family : kFamilies) {
      char mark = family.back();
      if (mark == '+' || mark == '!') family.pop_back();
      // "Other+" gives "Other" and "Other_64", "DOS" gives only "DOS", and "Windows2012!" gives
      // only "Windows2012_64".
      if (mark != '!') out.push_back(family);
      if (mark == '+' || mark == '!') out.push_back(family + "_64");
    }
    return out;
  }();
  return ids;
}

// The match is exact, including case: "Windows10_64" is found, "windows10_64" is not.
bool is_sim_os_type(const std::string& id) {
  const std::vector<std::string>& ids = sim_os_types();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}
