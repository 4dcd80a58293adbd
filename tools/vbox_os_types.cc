/*
 * Decides whether an OS type id is known by asking the simulator's list, and suggests a
 * replacement by edit distance between lowercased ids.
 */
#include "tools/vbox_os_types.h"

#include <algorithm>

#include "sim/sim_os_types.h"
#include "tools/edit_distance.h"

namespace {

std::string lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

}  // namespace

const std::vector<std::string>& vbox_os_types() { return sim_os_types(); }

bool is_vbox_os_type(const std::string& id) { return is_sim_os_type(id); }

std::string closest_vbox_os_type(const std::string& id) {
  if (id.empty() || id.size() > 64) return "";
  std::string wanted = lower(id);
  std::string best;
  // The limit is exclusive: an id under 6 characters may be one edit off, a longer one two. The
  // first of equally near ids wins.
  size_t best_distance = wanted.size() < 6 ? 2 : 3;
  for (const std::string& known : vbox_os_types()) {
    size_t distance = edit_distance(wanted, lower(known));
    if (distance < best_distance) {
      best_distance = distance;
      best = known;
    }
  }
  return best;
}
