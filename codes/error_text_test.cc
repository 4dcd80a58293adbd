/*
 * Checks the code table from both sides: the codes that must have a text, and the numbers around
 * them that must not. kNamedCodes holds the expected name, value and text of each entry; names are
 * compared with values while compiling, texts with error_text while the tests run. The other tests
 * work on plain numbers and do not depend on that table. Where a numbered text may come back, the
 * result is copied into a std::string at once, because the next such call overwrites it.
 */
#include "codes/error_text.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "codes/error_codes.h"

namespace {

// Looks codes up by literal number and not by name, so a value changed in the header shows here as
// a wrong text. The picks include both ends of the indexed range, -100 and -238, where a bound off
// by one would show, and three codes that are found by the scan: 0, 404 and 504.
TEST(ErrorText, KnownCodes) {
  struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "Success"},
      {404, "HTTP file not found"},
      {504, "HTTP gateway timeout"},
      {-100, "select() failed"},
      {-101, "malloc() failed"},
      {-108, "fopen() failed"},
      {-112, "unexpected XML tag or syntax"},
      {-139, "gets()/fgets() failedj"},
      {-148, "exec() failed"},
      {-161, "not found"},
      {-164, "kill() or TerminateProcess() failed"},
      {-182, "timeout"},
      {-192, "mkdir() failed"},
      {-225, "file name is empty or has '..'"},
      {-237, "pipe() failed"},
      {-238, "command failed without a result code"},
  };
  // All rows share this one line, so the code is streamed to tell which of them failed; EXPECT,
  // unlike ASSERT, lets the remaining rows run.
  for (const auto& c : cases) EXPECT_STREQ(error_text(c.code), c.text) << c.code;
}

// Every name with the value and the text of the platform's table, written
// out here apart from the header and the table they check.
struct NAMED_CODE {
  // Follows codes/error_codes.h, while the value beside it is fixed by hand; a difference between
  // the two stops the build.
  int named;
  int value;
  // Must match the text in kErrors character for character, so a new wording has to be entered in
  // both places.
  const char* text;
};

// A code added to kErrors needs a row here too, and the expected counts below must rise with it:
// 133 for any code, and also 124 for one between -238 and -100. Without the row, the sweep over
// unnamed numbers fails at the new code.
constexpr NAMED_CODE kNamedCodes[] = {
    {kSuccess, 0, "Success"},
    {kHttpFileNotFound, 404, "HTTP file not found"},
    {kHttpProxyAuthFailure, 407, "HTTP proxy authentication failure"},
    {kHttpRangeRequest, 416, "HTTP range request error"},
    {kHttpInternalServerError, 500, "HTTP internal server error"},
    {kHttpNotImplemented, 501, "HTTP not implemented"},
    {kHttpBadGateway, 502, "HTTP bad gateway"},
    {kHttpServiceUnavailable, 503, "HTTP service unavailable"},
    {kHttpGatewayTimeout, 504, "HTTP gateway timeout"},
    {kErrSelect, -100, "select() failed"},
    {kErrMalloc, -101, "malloc() failed"},
    {kErrRead, -102, "read() failed"},
    {kErrWrite, -103, "write() failed"},
    {kErrFread, -104, "fread() failed"},
    {kErrFwrite, -105, "fwrite() failed"},
    {kErrIo, -106, "system I/O error"},
    {kErrConnect, -107, "connect() failed"},
    {kErrFopen, -108, "fopen() failed"},
    {kErrRename, -109, "rename() failed"},
    {kErrUnlink, -110, "unlink() failed"},
    {kErrOpendir, -111, "opendir() failed"},
    {kErrXmlParse, -112, "unexpected XML tag or syntax"},
    {kErrResolveHostname, -113, "can't resolve hostname"},
    {kErrDownloadTimeout, -114, "file download timed out"},
    {kErrUploadTimeout, -115, "file upload timed out"},
    {kErrNullPointer, -116, "unexpected null pointer"},
    {kErrNegativeValue, -117, "unexpected negative value"},
    {kErrBufferOverflow, -118, "buffer overflow"},
    {kErrMd5Checksum, -119, "md5 checksum failed for file"},
    {kErrRsaKeyCheck, -120, "RSA key check failed for file"},
    {kErrOpen, -121, "open() failed"},
    {kErrDup, -122, "dup() failed"},
    {kErrNoSignature, -123, "no signature"},
    {kErrThread, -124, "thread failure"},
    {kErrSignal, -125, "caught signal"},
    {kErrBadFileFormat, -126, "bad file format"},
    {kErrUploadTransient, -127, "transient upload error"},
    {kErrUploadPermanent, -128, "permanent upload error"},
    {kErrPreferencesForbidWork, -129, "user preferences say can't start work"},
    {kErrAlreadyAttached, -130, "already attached to project"},
    {kErrFileTooBig, -131, "file size too big"},
    {kErrGetrusage, -132, "getrusage() failed"},
    {kErrBenchmarkFailed, -133, "benchmark failed"},
    {kErrBadKeyHexFormat, -134, "hex format key data bad"},
    {kErrDbNoRows, -136, "no database rows found in lookup/enumerate"},
    {kErrDbNotUnique, -137, "database lookup not unique"},
    {kErrDbConnect, -138, "can't connect to database"},
    {kErrGets, -139, "gets()/fgets() failedj"},
    {kErrScanf, -140, "scanf()/fscanf() failed"},
    {kErrReaddir, -143, "readdir() failed"},
    {kErrShmget, -144, "shmget() failed"},
    {kErrShmctl, -145, "shmctl() failed"},
    {kErrShmat, -146, "shmat() failed"},
    {kErrFork, -147, "fork() failed"},
    {kErrExec, -148, "exec() failed"},
    {kErrProcessNotExited, -149, "process didn't exit"},
    {kErrNotImplemented, -150, "system call not implemented"},
    {kErrGethostname, -151, "gethostname() failed"},
    {kErrNetopen, -152, "netopen() failed"},
    {kErrSocket, -153, "socket() failed"},
    {kErrFcntl, -154, "fcntl() failed"},
    {kErrAuthentication, -155, "authentication error"},
    {kErrSchedulerShmem, -156, "scheduler shared memory contents bad"},
    {kErrAsyncSelect, -157, "async select() failed"},
    {kErrBadResultState, -158, "bad result state"},
    {kErrDbInit, -159, "can't init database"},
    {kErrRedundantStateEntries, -160, "state files have redundant entries"},
    {kErrNotFound, -161, "not found"},
    {kErrNoExitStatus, -162, "no exit status in scheduler request"},
    {kErrFileMissing, -163, "file missing"},
    {kErrKill, -164, "kill() or TerminateProcess() failed"},
    {kErrSemget, -165, "semget() failed"},
    {kErrSemctl, -166, "semctl() failed"},
    {kErrSemop, -167, "semop() failed"},
    {kErrFtok, -168, "ftok() failed"},
    {kErrSocksUnknown, -169, "SOCKS: unknown error"},
    {kErrSocksRequestFailed, -170, "SOCKS: request failed"},
    {kErrSocksBadUserPassword, -171, "SOCKS: bad user password"},
    {kErrSocksUnknownServerVersion, -172, "SOCKS: unknown server version"},
    {kErrSocksUnsupported, -173, "SOCKS: unsupported"},
    {kErrSocksCantReachHost, -174, "SOCKS: can't reach host"},
    {kErrSocksConnectionRefused, -175, "SOCKS: connection refused"},
    {kErrTimerInit, -176, "timer init"},
    {kErrInvalidParameter, -178, "invalid parameter"},
    {kErrSignalOp, -179, "signal op"},
    {kErrBind, -180, "bind() failed"},
    {kErrListen, -181, "listen() failed"},
    {kErrTimeout, -182, "timeout"},
    {kErrProjectDown, -183, "project down"},
    {kErrHttpTransient, -184, "transient HTTP error"},
    {kErrResultStart, -185, "result start failed"},
    {kErrResultDownload, -186, "result download failed"},
    {kErrResultUpload, -187, "result upload failed"},
    {kErrInvalidUrl, -189, "invalid URL"},
    {kErrBadMajorVersion, -190, "bad major version"},
    {kErrNoOption, -191, "no option"},
    {kErrMkdir, -192, "mkdir() failed"},
    {kErrInvalidEvent, -193, "invalid event"},
    {kErrAlreadyRunning, -194, "already running"},
    {kErrNoAppVersion, -195, "no app version"},
    {kErrAlreadyDidResult, -196, "user already did result for this workunit"},
    {kErrAbortedViaGui, -197, "result aborted via GUI"},
    {kErrInsufficientResources, -198, "insufficient resources"},
    {kErrRetry, -199, "retry"},
    {kErrWrongSize, -200, "wrong size"},
    {kErrUserPermission, -201, "user permission"},
    {kErrShmemName, -202, "can't get shared mem segment name"},
    {kErrNoNetworkConnection, -203, "no available network connection"},
    {kErrInProgress, -204, "operation in progress"},
    {kErrBadEmailAddress, -205, "bad email address"},
    {kErrBadPassword, -206, "bad password"},
    {kErrAccountCreationDisabled, -208, "account creation disabled"},
    {kErrMasterPageStart, -209, "Couldn't start master page download"},
    {kErrMasterPageDownload, -210, "Couldn't download master page"},
    {kErrMasterPageParse, -211, "Couldn't parse master page"},
    {kErrInvalidAccountKey, -212, "Invalid account key"},
    {kErrAccountFileWrite, -213, "Couldn't write account file"},
    {kErrFflush, -216, "fflush() failed"},
    {kErrFsync, -217, "fsync() failed"},
    {kErrTruncate, -218, "truncate() failed"},
    {kErrGetgrnam, -222, "getgrnam() failed"},
    {kErrChown, -223, "chown() failed"},
    {kErrHttpPermanent, -224, "permanent HTTP error"},
    {kErrBadFileName, -225, "file name is empty or has '..'"},
    {kErrTooManyExits, -226, "application exited too many times"},
    {kErrRmdir, -227, "rmdir() failed"},
    {kErrSymlink, -229, "symlink() failed"},
    {kErrDbConnectionLost, -230, "DB connection lost during enumeration"},
    {kErrEncryption, -231, "encryption error"},
    {kErrAbortedOnExit, -232, "job was aborted on client exit"},
    {kErrProcParse, -235, "a /proc entry was not parsed correctly"},
    {kErrPipe, -237, "pipe() failed"},
    {kErrCommandFailed, -238, "command failed without a result code"},
};

// Has to be constexpr because the static_assert below evaluates it. It stops at the first row that
// differs and does not say which one, so the rows must be compared with the header by hand.
constexpr bool names_hold_their_values() {
  for (const NAMED_CODE& c : kNamedCodes) {
    if (c.named != c.value) return false;
  }
  return true;
}
// Fails the build and not a test run, so a renumbered code is noticed even where the tests are
// compiled but not started.
static_assert(names_hold_their_values(), "a code's name holds another value than the table's");

// The statuses the client sees; changing one changes what the client does.
static_assert(kExitSuccess == 0 && kExitTemporary == 0 && kExitAborted == 194 &&
                  kExitGuestOutOfMemory == 205 && kExitAlreadyComplete == 197 &&
                  kExitFatalSignal == 193 && kExitHypervisorFailure == -148 &&
                  kExitRegisteredOnly == -108 && kExitRuntimeFailed == 1,
              "an exit status changed");

// Works in two steps: first each row must give its text and add a new value to `named`, then every
// other number of a wide range must give the numbered text. Together they catch a lost entry, a
// changed text, and an entry added to the table without a row here.
TEST(ErrorText, EveryNamedCodeHasItsTextAndNoOtherCodeHasOne) {
  std::set<int> named;
  for (const NAMED_CODE& c : kNamedCodes) {
    EXPECT_STREQ(error_text(c.named), c.text) << c.value;
    // `second` is false when the set already holds the value, so two rows with the same value fail
    // here.
    EXPECT_TRUE(named.insert(c.value).second) << c.value << " is named twice";
  }
  // 133 is the 124 failures plus success and eight HTTP statuses. The count catches a code removed
  // from both tables at once, which neither loop would see.
  EXPECT_EQ(named.size(), 133u);
  // The range reaches well past the lowest code, -238, and the highest, 504, so a stray entry
  // outside the known groups is seen as well. Named codes are skipped because the loop above has
  // checked them.
  for (int code = -1100; code <= 600; ++code) {
    if (named.count(code) == 0) {
      EXPECT_EQ(std::string(error_text(code)), "Error " + std::to_string(code));
    }
  }
}

// The first fifteen numbers are the gaps inside the indexed range, where the lookup meets a null
// slot. The others lie outside it and pass through the scan: -99 and -239 are just beyond the two
// ends, 405 and 200 are HTTP statuses without an entry. The last is the smallest int, written as a
// subtraction because 2147483648 does not fit an int and would give the list a second type.
TEST(ErrorText, CodesWithoutTextPrintTheirNumber) {
  for (int code : {-135, -141, -142, -177, -188, -207, -214, -215, -219, -220, -221,
                   -228, -233, -234, -236, 7,    -1,   -99,  -239, 405,  200,  -2147483647 - 1}) {
    // The smallest int gives the longest text, 17 characters, so this also shows that the buffer
    // does not cut it short.
    EXPECT_EQ(std::string(error_text(code)), "Error " + std::to_string(code));
  }
}

// Counts without the help of kNamedCodes, so a failure lost or added is noticed even when both
// tables were changed alike.
TEST(ErrorText, EveryFailureTextNamesAFailure) {
  // Between -238 and -100 there are 124 texts and 15 gaps.
  int with_text = 0;
  // Both ends are included, which makes 139 numbers: the 124 texts and 15 gaps.
  for (int code = -238; code <= -100; ++code) {
    std::string text = error_text(code);
    // A code counts only when its text differs from the numbered one: -135 gives "Error -135" and
    // leaves the count alone, -134 raises it.
    if (text != "Error " + std::to_string(code)) ++with_text;
  }
  EXPECT_EQ(with_text, 124);
}

}  // namespace
