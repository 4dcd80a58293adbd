/*
 * Turns a numeric result code into a readable text. The pairs in kErrors are the one source:
 * FAILURE_INDEX spreads the negative failure codes over an array, so that such a code is found by
 * subtraction, while success and the HTTP statuses are found by scanning the pairs. Both paths
 * fall through to the same numbered text when nothing matches. The only state that changes at run
 * time is the buffer of that numbered text, so a text taken from the table stays valid for the
 * whole program.
 */
#include "codes/error_text.h"

#include <stdio.h>

namespace {

struct ERROR_ENTRY {
  // The order of the entries does not matter, but a code must appear once: if it were entered
  // twice, the index would keep the last text, since its constructor overwrites, while the scan in
  // error_text would return the first.
  int code;
  const char* text;
};

// The platform's common table; codes absent from it print as "Error <code>".
constexpr ERROR_ENTRY kErrors[] = {
    {kSuccess, "Success"},
    {kHttpFileNotFound, "HTTP file not found"},
    {kHttpProxyAuthFailure, "HTTP proxy authentication failure"},
    {kHttpRangeRequest, "HTTP range request error"},
    {kHttpInternalServerError, "HTTP internal server error"},
    {kHttpNotImplemented, "HTTP not implemented"},
    {kHttpBadGateway, "HTTP bad gateway"},
    {kHttpServiceUnavailable, "HTTP service unavailable"},
    {kHttpGatewayTimeout, "HTTP gateway timeout"},
    {kErrSelect, "select() failed"},
    {kErrMalloc, "malloc() failed"},
    {kErrRead, "read() failed"},
    {kErrWrite, "write() failed"},
    {kErrFread, "fread() failed"},
    {kErrFwrite, "fwrite() failed"},
    {kErrIo, "system I/O error"},
    {kErrConnect, "connect() failed"},
    {kErrFopen, "fopen() failed"},
    {kErrRename, "rename() failed"},
    {kErrUnlink, "unlink() failed"},
    {kErrOpendir, "opendir() failed"},
    {kErrXmlParse, "unexpected XML tag or syntax"},
    {kErrResolveHostname, "can't resolve hostname"},
    {kErrDownloadTimeout, "file download timed out"},
    {kErrUploadTimeout, "file upload timed out"},
    {kErrNullPointer, "unexpected null pointer"},
    {kErrNegativeValue, "unexpected negative value"},
    {kErrBufferOverflow, "buffer overflow"},
    {kErrMd5Checksum, "md5 checksum failed for file"},
    {kErrRsaKeyCheck, "RSA key check failed for file"},
    {kErrOpen, "open() failed"},
    {kErrDup, "dup() failed"},
    {kErrNoSignature, "no signature"},
    {kErrThread, "thread failure"},
    {kErrSignal, "caught signal"},
    {kErrBadFileFormat, "bad file format"},
    {kErrUploadTransient, "transient upload error"},
    {kErrUploadPermanent, "permanent upload error"},
    {kErrPreferencesForbidWork, "user preferences say can't start work"},
    {kErrAlreadyAttached, "already attached to project"},
    {kErrFileTooBig, "file size too big"},
    {kErrGetrusage, "getrusage() failed"},
    {kErrBenchmarkFailed, "benchmark failed"},
    {kErrBadKeyHexFormat, "hex format key data bad"},
    {kErrDbNoRows, "no database rows found in lookup/enumerate"},
    {kErrDbNotUnique, "database lookup not unique"},
    {kErrDbConnect, "can't connect to database"},
    {kErrGets, "gets()/fgets() failedj"},
    {kErrScanf, "scanf()/fscanf() failed"},
    {kErrReaddir, "readdir() failed"},
    {kErrShmget, "shmget() failed"},
    {kErrShmctl, "shmctl() failed"},
    {kErrShmat, "shmat() failed"},
    {kErrFork, "fork() failed"},
    {kErrExec, "exec() failed"},
    {kErrProcessNotExited, "process didn't exit"},
    {kErrNotImplemented, "system call not implemented"},
    {kErrGethostname, "gethostname() failed"},
    {kErrNetopen, "netopen() failed"},
    {kErrSocket, "socket() failed"},
    {kErrFcntl, "fcntl() failed"},
    {kErrAuthentication, "authentication error"},
    {kErrSchedulerShmem, "scheduler shared memory contents bad"},
    {kErrAsyncSelect, "async select() failed"},
    {kErrBadResultState, "bad result state"},
    {kErrDbInit, "can't init database"},
    {kErrRedundantStateEntries, "state files have redundant entries"},
    {kErrNotFound, "not found"},
    {kErrNoExitStatus, "no exit status in scheduler request"},
    {kErrFileMissing, "file missing"},
    {kErrKill, "kill() or TerminateProcess() failed"},
    {kErrSemget, "semget() failed"},
    {kErrSemctl, "semctl() failed"},
    {kErrSemop, "semop() failed"},
    {kErrFtok, "ftok() failed"},
    {kErrSocksUnknown, "SOCKS: unknown error"},
    {kErrSocksRequestFailed, "SOCKS: request failed"},
    {kErrSocksBadUserPassword, "SOCKS: bad user password"},
    {kErrSocksUnknownServerVersion, "SOCKS: unknown server version"},
    {kErrSocksUnsupported, "SOCKS: unsupported"},
    {kErrSocksCantReachHost, "SOCKS: can't reach host"},
    {kErrSocksConnectionRefused, "SOCKS: connection refused"},
    {kErrTimerInit, "timer init"},
    {kErrInvalidParameter, "invalid parameter"},
    {kErrSignalOp, "signal op"},
    {kErrBind, "bind() failed"},
    {kErrListen, "listen() failed"},
    {kErrTimeout, "timeout"},
    {kErrProjectDown, "project down"},
    {kErrHttpTransient, "transient HTTP error"},
    {kErrResultStart, "result start failed"},
    {kErrResultDownload, "result download failed"},
    {kErrResultUpload, "result upload failed"},
    {kErrInvalidUrl, "invalid URL"},
    {kErrBadMajorVersion, "bad major version"},
    {kErrNoOption, "no option"},
    {kErrMkdir, "mkdir() failed"},
    {kErrInvalidEvent, "invalid event"},
    {kErrAlreadyRunning, "already running"},
    {kErrNoAppVersion, "no app version"},
    {kErrAlreadyDidResult, "user already did result for this workunit"},
    {kErrAbortedViaGui, "result aborted via GUI"},
    {kErrInsufficientResources, "insufficient resources"},
    {kErrRetry, "retry"},
    {kErrWrongSize, "wrong size"},
    {kErrUserPermission, "user permission"},
    {kErrShmemName, "can't get shared mem segment name"},
    {kErrNoNetworkConnection, "no available network connection"},
    {kErrInProgress, "operation in progress"},
    {kErrBadEmailAddress, "bad email address"},
    {kErrBadPassword, "bad password"},
    {kErrAccountCreationDisabled, "account creation disabled"},
    {kErrMasterPageStart, "Couldn't start master page download"},
    {kErrMasterPageDownload, "Couldn't download master page"},
    {kErrMasterPageParse, "Couldn't parse master page"},
    {kErrInvalidAccountKey, "Invalid account key"},
    {kErrAccountFileWrite, "Couldn't write account file"},
    {kErrFflush, "fflush() failed"},
    {kErrFsync, "fsync() failed"},
    {kErrTruncate, "truncate() failed"},
    {kErrGetgrnam, "getgrnam() failed"},
    {kErrChown, "chown() failed"},
    {kErrHttpPermanent, "permanent HTTP error"},
    {kErrBadFileName, "file name is empty or has '..'"},
    {kErrTooManyExits, "application exited too many times"},
    {kErrRmdir, "rmdir() failed"},
    {kErrSymlink, "symlink() failed"},
    {kErrDbConnectionLost, "DB connection lost during enumeration"},
    {kErrEncryption, "encryption error"},
    {kErrAbortedOnExit, "job was aborted on client exit"},
    {kErrProcParse, "a /proc entry was not parsed correctly"},
    {kErrPipe, "pipe() failed"},
    {kErrCommandFailed, "command failed without a result code"},
};

// The bounds run downwards because the failure codes are negative: the first is the numerically
// greatest, -100, and the last the least, -238. A failure added below the last one is still found
// by the scan, but goes through the index only once kLastFailure is moved to it.
constexpr int kFirstFailure = kErrSelect;
constexpr int kLastFailure = kErrCommandFailed;

// Guards the subscripts into FAILURE_INDEX::text. Both bounds belong to the range, so -100 and
// -238 pass while 0, -99 and -239 do not.
constexpr bool is_failure_code(int code) { return code <= kFirstFailure && code >= kLastFailure; }

// Failures are indexed directly by their distance from the first; gaps stay
// nullptr.
struct FAILURE_INDEX {
  // One slot for each code from the first to the last, ends included: -100 - (-238) + 1 = 139, of
  // which 124 receive a text. The empty initializer makes the others null, which is how error_text
  // tells a gap from an entry.
  const char* text[kFirstFailure - kLastFailure + 1] = {};
  constexpr FAILURE_INDEX() {
    for (const ERROR_ENTRY& e : kErrors) {
      // Success and the HTTP statuses lie outside the range and would give a negative subscript
      // (404 gives -100 - 404 = -504), so they are skipped here and left to the scan.
      if (is_failure_code(e.code)) text[kFirstFailure - e.code] = e.text;
    }
  }
};

// Being constexpr, the index is filled in by the compiler, so it is ready even for a call made
// while another file's static objects are being initialized.
constexpr FAILURE_INDEX kFailures;

// Has room for any 32-bit int: the longest result, "Error -2147483648", takes 17 characters and
// the terminating null.
char unknown_text[32];

}  // namespace

const char* error_text(int code) {
  if (is_failure_code(code)) {
    // The range check comes first, so the subtraction cannot overflow and lands in 0 to 138: -101
    // reads slot 1 and -238 reads slot 138. A gap such as -135 finds null in slot 35 and goes on
    // to the numbered text without a scan, as the index already holds every entry of this range.
    const char* text = kFailures.text[kFirstFailure - code];
    if (text != nullptr) return text;
  } else {
    // Taken by 0, the HTTP statuses and any other number outside the failure range: 404 stops at
    // the second pair, while 7 passes the whole table and falls through.
    for (const ERROR_ENTRY& e : kErrors) {
      if (e.code == code) return e.text;
    }
  }
  snprintf(unknown_text, sizeof unknown_text, "Error %d", code);
  return unknown_text;
}
