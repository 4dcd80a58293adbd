/*
 * Supplies the text formats, file access, clock and process checks that the simulator's state and
 * scenario code builds on. Records go out through format_records and back through parse_records,
 * one per line, with percent-encoded values so that splitting at blanks is unambiguous. Calls have
 * a format of their own, tab-separated with backslash escapes, written by encode_call and read by
 * decode_call. The file helpers report failure through their result instead of throwing, and the
 * descriptors they open are closed on exec.
 */
#include "sim/sim_text.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <random>

std::string SIM_RECORD::get(const std::string& key, const std::string& fallback) const {
  for (const auto& f : fields) {
    if (f.first == key) return f.second;
  }
  return fallback;
}

// Missing, empty and partly numeric values such as "12x" all give the fallback, so a damaged field
// cannot be told from an absent one.
double SIM_RECORD::get_number(const std::string& key, double fallback) const {
  std::string v = get(key);
  if (v.empty()) return fallback;
  char* end = nullptr;
  double d = strtod(v.c_str(), &end);
  return end && *end == '\0' ? d : fallback;
}

// Replacing in place keeps a key to one field and preserves the field order. A second entry would
// go unseen, because get() stops at the first.
void SIM_RECORD::set(const std::string& key, const std::string& value) {
  for (auto& f : fields) {
    if (f.first == key) {
      f.second = value;
      return;
    }
  }
  fields.emplace_back(key, value);
}

void SIM_RECORD::set_number(const std::string& key, double value) {
  char buffer[64];
  // Seventeen significant digits are enough for any finite double to read back as the same value;
  // fewer could shift stored times slightly.
  snprintf(buffer, sizeof buffer, "%.17g", value);
  set(key, buffer);
}

std::string percent_encode(const std::string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a negative char from a UTF-8 byte would give a negative index into
  // `hex`.
  for (unsigned char c : text) {
    // Encodes what would break a record line: blanks, line ends and other control bytes, "=" and
    // "%" itself, plus bytes from 0x7f up. "My VM" becomes "My%20VM".
    if (c <= ' ' || c == '%' || c == '=' || c >= 0x7f) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decode(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits behind it is copied as it stands, so decoding does not fail on
    // hand-edited files.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Words are never empty, so callers may look at words[0][0] once they know the list is not. A
// newline is no separator here; callers cut the text into lines first.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
    size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

std::string format_records(const std::vector<SIM_RECORD>& records) {
  std::string out;
  for (const SIM_RECORD& r : records) {
    out += r.tag;
    // Only values are encoded. Tags and keys go out as they are, so they must not contain blanks,
    // and keys must not contain "=".
    for (const auto& f : r.fields) out += " " + f.first + "=" + percent_encode(f.second);
    out += "\n";
  }
  return out;
}

std::vector<SIM_RECORD> parse_records(const std::string& text) {
  std::vector<SIM_RECORD> records;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> words = split_words(text.substr(pos, end - pos));
    pos = end + 1;
    if (words.empty() || words[0][0] == '#') continue;
    SIM_RECORD r;
    r.tag = words[0];
    for (size_t i = 1; i < words.size(); ++i) {
      size_t eq = words[i].find('=');
      // A word without "=" is skipped instead of spoiling the record. The first "=" is the right
      // place to cut, because those inside values are written as "%3D".
      if (eq == std::string::npos) continue;
      r.fields.emplace_back(words[i].substr(0, eq), percent_decode(words[i].substr(eq + 1)));
    }
    records.push_back(std::move(r));
  }
  return records;
}

// Escaping tabs and line ends keeps a call on one line and leaves bare tabs as separators.
// Backslash has to be escaped too, or an argument holding a backslash and a "t" would come back as
// a tab.
std::string encode_call(const std::vector<std::string>& args) {
  std::string line;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) line += '\t';
    for (char c : args[i]) {
      switch (c) {
        case '\\':
          line += "\\\\";
          break;
        case '\t':
          line += "\\t";
          break;
        case '\n':
          line += "\\n";
          break;
        case '\r':
          line += "\\r";
          break;
        default:
          line += c;
      }
    }
  }
  return line;
}

std::vector<std::string> decode_call(const std::string& line) {
  // Starts with one argument since n tabs separate n + 1 of them. An empty line therefore decodes
  // to a single empty argument, the same line encode_call() produces for no arguments at all.
  std::vector<std::string> args(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      args.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char n = line[++i];
      args.back() += n == 't' ? '\t' : n == 'n' ? '\n' : n == 'r' ? '\r' : n;
    } else {
      args.back() += c;
    }
  }
  return args;
}

double sim_now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

std::string new_uuid() {
  std::random_device device;
  // The process id and the time are mixed in so that processes started together still get
  // different seeds if random_device repeats itself.
  std::mt19937_64 generator((static_cast<uint64_t>(device()) << 32) ^ device() ^
                            static_cast<uint64_t>(getpid()) ^
                            static_cast<uint64_t>(sim_now() * 1e6));
  unsigned char b[16];
  for (int i = 0; i < 16; i += 8) {
    uint64_t v = generator();
    for (int j = 0; j < 8; ++j) b[i + j] = static_cast<unsigned char>(v >> (8 * j));
  }
  // Sets the version 4 and variant bits of a random UUID: 0xab in byte 6 becomes 0x4b, and 0xff in
  // byte 8 becomes 0xbf.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char text[40];
  snprintf(text, sizeof text,
           "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1], b[2],
           b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string log_stamp(double elapsed) {
  if (elapsed < 0) elapsed = 0;
  long long micros = static_cast<long long>(elapsed * 1e6);
  long long seconds = micros / 1000000;
  char text[48];
  // 3725.5 seconds print as "01:02:05.500000". Hours are not wrapped at 24 and simply grow wider
  // from 100 on.
  snprintf(text, sizeof text, "%02lld:%02lld:%02lld.%06lld", seconds / 3600, seconds / 60 % 60,
           seconds % 60, micros % 1000000);
  return text;
}

std::string iso_time(double seconds) {
  time_t t = static_cast<time_t>(seconds);
  tm utc;
  gmtime_r(&t, &utc);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000000Z", &utc);
  return text;
}

// Reads until the end instead of asking for the size first, which also suits the /proc files
// process_running() needs, as they report a size of 0.
bool read_file(const std::string& path, std::string& text) {
  text.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, n);
  }
  close(fd);
  return true;
}

static bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // write() may take only part of the data, so the loop continues from the first byte not yet
    // written.
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

bool write_file_atomic(const std::string& path, const std::string& text) {
  // The temporary file sits next to the target because rename() cannot cross file systems. Readers
  // find either the old content or the complete new one. The process id keeps two writers off each
  // other's temporary file.
  std::string temp = path + ".tmp" + std::to_string(getpid());
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  // close() stands first so that it runs even after a failed write; its own error also keeps the
  // old file in place.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(temp.c_str(), path.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool append_file(const std::string& path, const std::string& text) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = write_all(fd, text);
  close(fd);
  return ok;
}

bool file_exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

bool make_dirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The result comes from the final state, so a directory that existed before counts as success.
  return std::filesystem::is_directory(path, ec);
}

void remove_tree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string absolute_path(const std::string& path) {
  // An empty path stays empty rather than turning into the current directory.
  if (path.empty() || path[0] == '/') return path;
  char* cwd = getcwd(nullptr, 0);
  std::string base = cwd ? cwd : "";
  free(cwd);
  return base + "/" + path;
}

// "/vms/a/a.vbox" gives "/vms/a", "a.vbox" gives "." and "/a.vbox" gives "/".
std::string dir_name(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The marker guards against a reused process id: a live process counts only if its command line
// contains that text. An empty marker accepts any.
bool process_running(int pid, const std::string& marker) {
  if (pid <= 0) return false;
  std::string base = "/proc/" + std::to_string(pid);
  std::string stat;
  if (!read_file(base + "/stat", stat)) return false;
  // The command name stands in parentheses and may itself contain blanks or ")", so the last ")"
  // is searched for. The state letter follows one blank later: in "12 (a) b) S 1" that is "S".
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
  char state = stat[paren + 2];
  // A zombie keeps its /proc entry until its parent collects it, but it has already ended.
  if (state == 'Z' || state == 'X' || state == 'x') return false;
  std::string cmdline;
  read_file(base + "/cmdline", cmdline);
  // Arguments in cmdline are separated by NUL bytes; as spaces they let a marker span several
  // arguments.
  for (char& c : cmdline) {
    if (c == '\0') c = ' ';
  }
  return marker.empty() || cmdline.find(marker) != std::string::npos;
}
