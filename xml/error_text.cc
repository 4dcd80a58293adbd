/*
 * Turns a numeric result code into a text for log messages. One constant table holds the pairs of
 * code and text, and an index built from it at compile time gives direct access to the failures
 * from -100 down to -238. A code in that range is looked up in the index, one outside it by a scan
 * of the table, and a code without a text is printed as a number into a shared buffer. A text
 * added inside the range reaches the index by itself.
 */
#include "xml/error_text.h"

#include <stdio.h>

namespace {

struct ERROR_ENTRY {
  int code;
  const char* text;
};

// The platform's common table; codes absent from it print as "Error <code>".
constexpr ERROR_ENTRY kErrors[] = {
    {0, "Success"},
    {404, "HTTP file not found"},
    {407, "HTTP proxy authentication failure"},
    {416, "HTTP range request error"},
    {500, "HTTP internal server error"},
    {501, "HTTP not implemented"},
    {502, "HTTP bad gateway"},
    {503, "HTTP service unavailable"},
    {504, "HTTP gateway timeout"},
    {-100, "select() failed"},
    {-101, "malloc() failed"},
    {-102, "read() failed"},
    {-103, "write() failed"},
    {-104, "fread() failed"},
    {-105, "fwrite() failed"},
    {-106, "system I/O error"},
    {-107, "connect() failed"},
    {-108, "fopen() failed"},
    {-109, "rename() failed"},
    {-110, "unlink() failed"},
    {-111, "opendir() failed"},
    {-112, "unexpected XML tag or syntax"},
    {-113, "can't resolve hostname"},
    {-114, "file download timed out"},
    {-115, "file upload timed out"},
    {-116, "unexpected null pointer"},
    {-117, "unexpected negative value"},
    {-118, "buffer overflow"},
    {-119, "md5 checksum failed for file"},
    {-120, "RSA key check failed for file"},
    {-121, "open() failed"},
    {-122, "dup() failed"},
    {-123, "no signature"},
    {-124, "thread failure"},
    {-125, "caught signal"},
    {-126, "bad file format"},
    {-127, "transient upload error"},
    {-128, "permanent upload error"},
    {-129, "user preferences say can't start work"},
    {-130, "already attached to project"},
    {-131, "file size too big"},
    {-132, "getrusage() failed"},
    {-133, "benchmark failed"},
    {-134, "hex format key data bad"},
    {-136, "no database rows found in lookup/enumerate"},
    {-137, "database lookup not unique"},
    {-138, "can't connect to database"},
    {-139, "gets()/fgets() failedj"},
    {-140, "scanf()/fscanf() failed"},
    {-143, "readdir() failed"},
    {-144, "shmget() failed"},
    {-145, "shmctl() failed"},
    {-146, "shmat() failed"},
    {-147, "fork() failed"},
    {-148, "exec() failed"},
    {-149, "process didn't exit"},
    {-150, "system call not implemented"},
    {-151, "gethostname() failed"},
    {-152, "netopen() failed"},
    {-153, "socket() failed"},
    {-154, "fcntl() failed"},
    {-155, "authentication error"},
    {-156, "scheduler shared memory contents bad"},
    {-157, "async select() failed"},
    {-158, "bad result state"},
    {-159, "can't init database"},
    {-160, "state files have redundant entries"},
    {-161, "not found"},
    {-162, "no exit status in scheduler request"},
    {-163, "file missing"},
    {-164, "kill() or TerminateProcess() failed"},
    {-165, "semget() failed"},
    {-166, "semctl() failed"},
    {-167, "semop() failed"},
    {-168, "ftok() failed"},
    {-169, "SOCKS: unknown error"},
    {-170, "SOCKS: request failed"},
    {-171, "SOCKS: bad user password"},
    {-172, "SOCKS: unknown server version"},
    {-173, "SOCKS: unsupported"},
    {-174, "SOCKS: can't reach host"},
    {-175, "SOCKS: connection refused"},
    {-176, "timer init"},
    {-178, "invalid parameter"},
    {-179, "signal op"},
    {-180, "bind() failed"},
    {-181, "listen() failed"},
    {-182, "timeout"},
    {-183, "project down"},
    {-184, "transient HTTP error"},
    {-185, "result start failed"},
    {-186, "result download failed"},
    {-187, "result upload failed"},
    {-189, "invalid URL"},
    {-190, "bad major version"},
    {-191, "no option"},
    {-192, "mkdir() failed"},
    {-193, "invalid event"},
    {-194, "already running"},
    {-195, "no app version"},
    {-196, "user already did result for this workunit"},
    {-197, "result aborted via GUI"},
    {-198, "insufficient resources"},
    {-199, "retry"},
    {-200, "wrong size"},
    {-201, "user permission"},
    {-202, "can't get shared mem segment name"},
    {-203, "no available network connection"},
    {-204, "operation in progress"},
    {-205, "bad email address"},
    {-206, "bad password"},
    {-208, "account creation disabled"},
    {-209, "Couldn't start master page download"},
    {-210, "Couldn't download master page"},
    {-211, "Couldn't parse master page"},
    {-212, "Invalid account key"},
    {-213, "Couldn't write account file"},
    {-216, "fflush() failed"},
    {-217, "fsync() failed"},
    {-218, "truncate() failed"},
    {-222, "getgrnam() failed"},
    {-223, "chown() failed"},
    {-224, "permanent HTTP error"},
    {-225, "file name is empty or has '..'"},
    {-226, "application exited too many times"},
    {-227, "rmdir() failed"},
    {-229, "symlink() failed"},
    {-230, "DB connection lost during enumeration"},
    {-231, "encryption error"},
    {-232, "job was aborted on client exit"},
    {-235, "a /proc entry was not parsed correctly"},
    {-237, "pipe() failed"},
    {-238, "command failed without a result code"},
};

// Failures are indexed directly by -code - 100; gaps stay nullptr.
struct FAILURE_INDEX {
  // One slot for each code from -100 to -238, which makes 238 - 100 + 1 = 139. The initialiser
  // sets them to nullptr, the mark of a code without a text.
  const char* text[139] = {};
  constexpr FAILURE_INDEX() {
    for (const ERROR_ENTRY& e : kErrors) {
      // Code -148 goes to slot 48 and -238 to slot 138, the last. Success and the HTTP codes fail
      // this test and are left to the scan. The bounds here, the array size and the range test in
      // error_text belong together and must change together. If two entries shared a code, the
      // later one would win here.
      if (e.code <= -100 && e.code >= -238) text[-e.code - 100] = e.text;
    }
  }
};

// Filled by the compiler, so it is ready before any code runs, constructors of other globals
// included.
constexpr FAILURE_INDEX kFailures;

// Room for the longest case, "Error -2147483648", which takes 18 bytes with its NUL.
char unknown_text[32];

}  // namespace

const char* error_text(int code) {
  // Testing the range first keeps the negation below within int: the lowest int has no positive
  // counterpart, and it takes the other branch.
  if (code <= -100 && code >= -238) {
    const char* text = kFailures.text[-code - 100];
    // A gap such as -135 finds nullptr in slot 35 and goes on to the numbered text at the end,
    // without a scan.
    if (text != nullptr) return text;
  } else {
    // Reached by 0, by positive codes and by negative ones outside the index, so an entry added
    // at, say, -240 would still be found.
    for (const ERROR_ENTRY& e : kErrors) {
      if (e.code == code) return e.text;
    }
  }
  snprintf(unknown_text, sizeof unknown_text, "Error %d", code);
  return unknown_text;
}
