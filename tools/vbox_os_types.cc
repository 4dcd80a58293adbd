#include "tools/vbox_os_types.h"

#include <algorithm>

#include "sim/sim_os_types.h"

namespace {

std::string lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

const std::vector<std::string>& vbox_os_types() { return sim_os_types(); }

bool is_vbox_os_type(const std::string& id) { return is_sim_os_type(id); }

std::string closest_vbox_os_type(const std::string& id) {
  if (id.empty() || id.size() > 64) return "";
  std::string wanted = lower(id);
  std::string best;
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
