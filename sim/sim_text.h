// Small text, file and process helpers of the simulated VirtualBox.
//
// SIM_RECORD is the simulator's storage format: one record per line, a tag
// and key=value fields with percent-encoded values, so that any text (blanks,
// quotes, line feeds) survives a round trip and new fields slot in freely.
#ifndef VMPILOT_SIM_SIM_TEXT_H_
#define VMPILOT_SIM_SIM_TEXT_H_

#include <string>
#include <utility>
#include <vector>

struct SIM_RECORD {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> fields;

  // The value of `key`, or `fallback` when the record has none.
  std::string get(const std::string& key, const std::string& fallback = "") const;
  double get_number(const std::string& key, double fallback = 0) const;
  void set(const std::string& key, const std::string& value);
  void set_number(const std::string& key, double value);
};

std::string format_records(const std::vector<SIM_RECORD>& records);
// Lines that are empty or start with '#' are skipped.
std::vector<SIM_RECORD> parse_records(const std::string& text);

std::string percent_encode(const std::string& text);
std::string percent_decode(const std::string& text);

// Blank-separated words.
std::vector<std::string> split_words(const std::string& text);

// Calls-log encoding of one argument vector: arguments joined by tabs, with
// backslash, tab, CR and LF escaped as \\, \t, \r and \n.
std::string encode_call(const std::vector<std::string>& args);
std::vector<std::string> decode_call(const std::string& line);

// Wall-clock seconds since the epoch.
double sim_now();
// A random version-4 UUID in the usual 8-4-4-4-12 form.
std::string new_uuid();
// "HH:MM:SS.uuuuuu" for a time since the VM process started.
std::string log_stamp(double elapsed_seconds);
// "YYYY-MM-DDTHH:MM:SS.000000000Z" in UTC.
std::string iso_time(double seconds);

bool read_file(const std::string& path, std::string& text);
// Writes a temporary file and renames it over `path`.
bool write_file_atomic(const std::string& path, const std::string& text);
bool append_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);
bool make_dirs(const std::string& path);
void remove_tree(const std::string& path);
// `path` made absolute against the working directory.
std::string absolute_path(const std::string& path);
std::string dir_name(const std::string& path);

// True when process `pid` exists, is no zombie, and its command line holds
// `marker` (guards against a reused pid).
bool process_running(int pid, const std::string& marker);

#endif  // VMPILOT_SIM_SIM_TEXT_H_
