/*
 * Prepares what the guest gets from the host: files copied into the shared directory, and the
 * task's context sent through the floppy device. Both copy paths go through copy_to_new_entry,
 * which works relative to an open directory descriptor and creates only new entries, so existing
 * files are not overwritten. The context is either key=value lines built from the init data or the
 * text of init_data.xml.
 */
#include "driver/guest_context.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "codes/error_text.h"
#include "job/shared_names.h"
#include "sys/files.h"
#include "sys/log_prefix.h"
#include "sys/no_follow.h"

namespace {

// Loops because write() may take fewer bytes than asked: of 65536 bytes it may take 4096, and the
// next pass continues with the other 61440. A signal that interrupts before any byte is written is
// retried.
bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

namespace {

// Copies `source` to the new entry `name` of directory `dir_fd`.
int copy_to_new_entry(const char* source, int dir_fd, const char* name) {
  int in = open(source, O_RDONLY | O_CLOEXEC);
  if (in < 0) return kErrFopen;
  struct stat info;
  if (fstat(in, &info) != 0) {
    close(in);
    return kErrFopen;
  }
  // O_EXCL makes the call fail if the name exists, even as a dangling link, so the clean-up below
  // can only remove an entry created here.
  int out = openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   info.st_mode & 0777);
  if (out < 0) {
    close(in);
    return kErrFopen;
  }
  std::vector<char> buffer(64 * 1024);
  int result = 0;
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = kErrFread;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, buffer.data(), static_cast<size_t>(n))) {
      result = kErrFwrite;
      break;
    }
  }
  // The umask may have narrowed the bits given to open().
  if (result == 0 && fchmod(out, info.st_mode & 0777) != 0) result = kErrFwrite;
  // A delayed write error may show up only at close, so it counts as a failure too, but does not
  // replace an earlier error code.
  if (close(out) != 0 && result == 0) result = kErrFwrite;
  close(in);
  // A partial copy must not stay: prepare_shared_directory skips names that exist, so a later run
  // would take it for the finished file.
  if (result != 0) unlinkat(dir_fd, name, 0);
  return result;
}

}  // namespace

int copy_to_new_file(const char* source, const char* destination) {
  std::string path = destination;
  size_t slash = path.rfind('/');
  // "a/b" gives directory "a" and name "b", "/b" gives "/" and "b". For a plain "b" the directory
  // is "." and slash + 1 wraps from npos to 0, so the whole path is the name.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int dir_fd;
  if (open_directory_no_follow(dir.c_str(), dir_fd) != 0) return kErrFopen;
  int result = copy_to_new_entry(source, dir_fd, path.substr(slash + 1).c_str());
  close(dir_fd);
  return result;
}

void prepare_shared_directory(VBOX_MACHINE& vm) {
  if (!vm.effective_shared_directory) return;
  char prefix[256];
  struct stat info;
  if (lstat(kSharedDir, &info) == 0) {
    if (!S_ISDIR(info.st_mode)) {
      fprintf(stderr, "%s 'shared' exists but is not a directory.\n",
              log_prefix(prefix, sizeof(prefix)));
      // A link (or anything else) there is not used at all: nothing is
      // copied through it and the guest is not given what it names.
      vm.effective_shared_directory = false;
      return;
    }
  } else {
    int result = make_directory(kSharedDir);
    if (result) {
      fprintf(stderr, "%s couldn't created shared directory: %s.\n",
              log_prefix(prefix, sizeof(prefix)), error_text(result));
    }
  }
  // A negative descriptor does not end the loop below: each name is then logged as failed and the
  // job start goes on.
  int shared_fd = -1;
  open_directory_no_follow(kSharedDir, shared_fd);
  for (const std::string& name : vm.job.copy_to_shared) {
    // Something of that name, even a dangling link, is left as it is.
    if (shared_fd >= 0 && fstatat(shared_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      continue;
    }
    if (shared_fd >= 0 && copy_to_new_entry(name.c_str(), shared_fd, name.c_str()) == 0) {
      fprintf(stderr, "%s successfully copied '%s' to the shared directory.\n",
              log_prefix(prefix, sizeof(prefix)), name.c_str());
    } else {
      fprintf(stderr, "%s failed to copy '%s' to the shared directory.\n",
              log_prefix(prefix, sizeof(prefix)), name.c_str());
    }
  }
  if (shared_fd >= 0) close(shared_fd);
}

std::string key_value_context(const TASK_INIT_DATA& init_data) {
  char number[64];
  std::string text;
  text += "ZOREN_USERNAME=";
  text += init_data.user_name;
  text += "\nZOREN_AUTHENTICATOR=";
  text += init_data.authenticator;
  snprintf(number, sizeof(number), "%d", init_data.userid);
  text += "\nZOREN_USERID=";
  text += number;
  snprintf(number, sizeof(number), "%d", init_data.hostid);
  text += "\nZOREN_HOSTID=";
  text += number;
  // Seventeen significant digits are enough to read the same double back.
  snprintf(number, sizeof(number), "%.17g", init_data.user_total_credit);
  text += "\nZOREN_USER_TOTAL_CREDIT=";
  text += number;
  snprintf(number, sizeof(number), "%.17g", init_data.host_total_credit);
  text += "\nZOREN_HOST_TOTAL_CREDIT=";
  text += number;
  text += "\n";
  return text;
}

void push_guest_context(const TASK_INIT_DATA& init_data, VBOX_MACHINE& vm) {
  if (!vm.job.enable_floppyio) return;
  std::string text;
  if (vm.job.enable_kelm_dataformat) {
    text = key_value_context(init_data);
  } else if (load_file_string("init_data.xml", text, 0, false) != 0) {
    char prefix[256];
    fprintf(stderr, "%s can't write init_data.xml to floppy abstration device\n",
            log_prefix(prefix, sizeof(prefix)));
    // The guest is still sent a text after a failed load, an empty one rather than whatever was
    // read so far.
    text.clear();
  }
  vm.send_to_floppy(text);
}
