#include "tools/job_elements.h"

#include <algorithm>

#include "job/job_elements.h"
#include "tools/edit_distance.h"

namespace {

std::vector<JOB_ELEMENT> list_job_elements() {
  std::vector<JOB_ELEMENT> elements;
  for (const VBOX_JOB_ELEMENT& element : vbox_job_elements()) {
    elements.push_back({element.name, element_kind_name(element.kind), false});
  }
  // The flag marks children of port_forward. They come last, so find_job_element prefers a
  // top-level element of the same name.
  for (const PORT_FORWARD_ELEMENT& element : port_forward_elements()) {
    elements.push_back({element.name, element_kind_name(element.kind), true});
  }
  return elements;
}

}  // namespace

const std::vector<JOB_ELEMENT>& job_elements() {
  static const std::vector<JOB_ELEMENT> elements = list_job_elements();
  return elements;
}

const JOB_ELEMENT* find_job_element(const std::string& name) {
  for (const JOB_ELEMENT& element : job_elements()) {
    if (name == element.name) return &element;
  }
  return nullptr;
}

namespace {

// Lower case without '_' and '-': how names differ that only look alike.
std::string squeezed(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '_' || c == '-') continue;
    out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return out;
}

}  // namespace

std::string closest_job_element(const std::string& name, ELEMENT_PLACE place) {
  if (name.size() > 64 || name.empty()) return "";
  // The known names squeezed once: an admin's file may hold thousands of
  // unknown elements, each asked about.
  static const std::vector<std::string> known_names = [] {
    std::vector<std::string> names;
    for (const JOB_ELEMENT& element : job_elements()) names.push_back(squeezed(element.name));
    return names;
  }();
  std::string wanted = squeezed(name);
  std::string best;
  size_t best_distance = 3;
  const std::vector<JOB_ELEMENT>& elements = job_elements();
  for (size_t i = 0; i < elements.size(); ++i) {
    if (elements[i].in_port_forward != (place == ELEMENT_PLACE::kPortForward)) continue;
    const std::string& known = known_names[i];
    size_t distance = 3;
    // A name cut short (memory_size, enable_shared_dir) is meant too.
    if (wanted.size() * 3 >= known.size() * 2 && known.compare(0, wanted.size(), wanted) == 0) {
      if (wanted.size() < 6 && edit_distance(wanted, known) > 1) continue;
      distance = 1;
    } else {
      size_t longer = std::max(wanted.size(), known.size());
      size_t shorter = std::min(wanted.size(), known.size());
      // The length alone rules out a name more edits away than counted.
      if (longer - shorter < best_distance) distance = edit_distance(wanted, known);
      // Two edits turn a short name into too many others.
      if (wanted.size() < 6 && distance > 1) continue;
    }
    if (distance < best_distance) {
      best_distance = distance;
      best = elements[i].name;
    }
  }
  return best == name ? "" : best;
}
