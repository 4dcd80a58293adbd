// The names of the platform's common result codes and of the exit statuses
// vmpilot leaves with. Every code of the error table has a name here, named
// after its text (error_text(kErrFopen) is "fopen() failed"); code and
// comments use the names, never the numbers.
//
// 0 is success, -100..-238 are failures, 404..504 HTTP statuses; -1000 to
// -1002 are the VM start's own answers and have no text.
#ifndef VMPILOT_CODES_ERROR_CODES_H_
#define VMPILOT_CODES_ERROR_CODES_H_

constexpr int kSuccess = 0;

// HTTP statuses.
constexpr int kHttpFileNotFound = 404;
constexpr int kHttpProxyAuthFailure = 407;
constexpr int kHttpRangeRequest = 416;
constexpr int kHttpInternalServerError = 500;
constexpr int kHttpNotImplemented = 501;
constexpr int kHttpBadGateway = 502;
constexpr int kHttpServiceUnavailable = 503;
constexpr int kHttpGatewayTimeout = 504;

// Failures. The comments name the failures vmpilot reports with a code.
constexpr int kErrSelect = -100;
constexpr int kErrMalloc = -101;  // memory runs out
constexpr int kErrRead = -102;
constexpr int kErrWrite = -103;   // a message or file is not written completely
constexpr int kErrFread = -104;   // reading a file fails
constexpr int kErrFwrite = -105;  // writing a file fails
constexpr int kErrIo = -106;
constexpr int kErrConnect = -107;
constexpr int kErrFopen = -108;  // a file cannot be opened
constexpr int kErrRename = -109;
constexpr int kErrUnlink = -110;  // a file cannot be deleted
constexpr int kErrOpendir = -111;
constexpr int kErrXmlParse = -112;  // malformed or incomplete XML
constexpr int kErrResolveHostname = -113;
constexpr int kErrDownloadTimeout = -114;
constexpr int kErrUploadTimeout = -115;
constexpr int kErrNullPointer = -116;  // a required argument is null
constexpr int kErrNegativeValue = -117;
constexpr int kErrBufferOverflow = -118;
constexpr int kErrMd5Checksum = -119;
constexpr int kErrRsaKeyCheck = -120;
constexpr int kErrOpen = -121;  // the lock file cannot be opened
constexpr int kErrDup = -122;
constexpr int kErrNoSignature = -123;
constexpr int kErrThread = -124;
constexpr int kErrSignal = -125;  // a command was ended by a signal
constexpr int kErrBadFileFormat = -126;
constexpr int kErrUploadTransient = -127;
constexpr int kErrUploadPermanent = -128;
constexpr int kErrPreferencesForbidWork = -129;
constexpr int kErrAlreadyAttached = -130;
constexpr int kErrFileTooBig = -131;
constexpr int kErrGetrusage = -132;
constexpr int kErrBenchmarkFailed = -133;
constexpr int kErrBadKeyHexFormat = -134;
constexpr int kErrDbNoRows = -136;
constexpr int kErrDbNotUnique = -137;
constexpr int kErrDbConnect = -138;
constexpr int kErrGets = -139;
constexpr int kErrScanf = -140;
constexpr int kErrReaddir = -143;
constexpr int kErrShmget = -144;  // the shared block cannot be found or opened
constexpr int kErrShmctl = -145;
constexpr int kErrShmat = -146;  // the shared block cannot be attached
constexpr int kErrFork = -147;
constexpr int kErrExec = -148;
constexpr int kErrProcessNotExited = -149;  // the VM was still running
constexpr int kErrNotImplemented = -150;
constexpr int kErrGethostname = -151;
constexpr int kErrNetopen = -152;
constexpr int kErrSocket = -153;  // no socket for the free-port probe
constexpr int kErrFcntl = -154;   // the lock file is held by another process
constexpr int kErrAuthentication = -155;
constexpr int kErrSchedulerShmem = -156;
constexpr int kErrAsyncSelect = -157;
constexpr int kErrBadResultState = -158;
constexpr int kErrDbInit = -159;
constexpr int kErrRedundantStateEntries = -160;
constexpr int kErrNotFound = -161;  // not found (e.g. a file's size)
constexpr int kErrNoExitStatus = -162;
constexpr int kErrFileMissing = -163;
constexpr int kErrKill = -164;  // a process cannot be killed
constexpr int kErrSemget = -165;
constexpr int kErrSemctl = -166;
constexpr int kErrSemop = -167;
constexpr int kErrFtok = -168;
constexpr int kErrSocksUnknown = -169;
constexpr int kErrSocksRequestFailed = -170;
constexpr int kErrSocksBadUserPassword = -171;
constexpr int kErrSocksUnknownServerVersion = -172;
constexpr int kErrSocksUnsupported = -173;
constexpr int kErrSocksCantReachHost = -174;
constexpr int kErrSocksConnectionRefused = -175;
constexpr int kErrTimerInit = -176;
constexpr int kErrInvalidParameter = -178;  // a bad command line; a client too old
constexpr int kErrSignalOp = -179;          // a signal handler cannot be installed
constexpr int kErrBind = -180;              // the free-port probe cannot bind
constexpr int kErrListen = -181;
constexpr int kErrTimeout = -182;  // timeout
constexpr int kErrProjectDown = -183;
constexpr int kErrHttpTransient = -184;
constexpr int kErrResultStart = -185;
constexpr int kErrResultDownload = -186;
constexpr int kErrResultUpload = -187;
constexpr int kErrInvalidUrl = -189;
constexpr int kErrBadMajorVersion = -190;
constexpr int kErrNoOption = -191;
constexpr int kErrMkdir = -192;  // a directory cannot be created
constexpr int kErrInvalidEvent = -193;
constexpr int kErrAlreadyRunning = -194;
constexpr int kErrNoAppVersion = -195;
constexpr int kErrAlreadyDidResult = -196;
constexpr int kErrAbortedViaGui = -197;
constexpr int kErrInsufficientResources = -198;
constexpr int kErrRetry = -199;
constexpr int kErrWrongSize = -200;
constexpr int kErrUserPermission = -201;
constexpr int kErrShmemName = -202;
constexpr int kErrNoNetworkConnection = -203;
constexpr int kErrInProgress = -204;
constexpr int kErrBadEmailAddress = -205;
constexpr int kErrBadPassword = -206;
constexpr int kErrAccountCreationDisabled = -208;
constexpr int kErrMasterPageStart = -209;
constexpr int kErrMasterPageDownload = -210;
constexpr int kErrMasterPageParse = -211;
constexpr int kErrInvalidAccountKey = -212;
constexpr int kErrAccountFileWrite = -213;
constexpr int kErrFflush = -216;
constexpr int kErrFsync = -217;
constexpr int kErrTruncate = -218;
constexpr int kErrGetgrnam = -222;
constexpr int kErrChown = -223;
constexpr int kErrHttpPermanent = -224;
constexpr int kErrBadFileName = -225;
constexpr int kErrTooManyExits = -226;
constexpr int kErrRmdir = -227;
constexpr int kErrSymlink = -229;
constexpr int kErrDbConnectionLost = -230;
constexpr int kErrEncryption = -231;
constexpr int kErrAbortedOnExit = -232;
constexpr int kErrProcParse = -235;
constexpr int kErrPipe = -237;
// A command exited with a failure status without printing a result code.
constexpr int kErrCommandFailed = -238;

// The VM start's answers outside the table (they print as "Error -1000").
// The registration probe timed out: the environment needs cleaning up.
constexpr int kErrRegistrationProbeTimeout = -1000;
// The start command was still running at its time limit (or was cut when
// the job was asked to stop): retried later, like other transient starts.
constexpr int kErrStartTimeout = -1001;
// The start command succeeded but the VM log never named the VM's process:
// the VM runs, and what failed is reading the host's log.
constexpr int kErrProcessIdNotFound = -1002;
// The registration probe failed (not with "not found"): whether the VM
// exists is unknown, so it is neither built nor started.
constexpr int kErrRegistrationProbeFailed = -1010;

// A VM of the job's name (or owning its disk) is registered with its
// settings file outside the slot: it belongs to someone else and is left
// alone. The finish after repeated clashes passes this on.
constexpr int kErrVmNotOurs = kErrAlreadyRunning;

// Exit statuses: the status given to zoren_finish, the temporary exit's,
// main's return and the fatal-signal handler's. A finish may also pass on
// any failing code above.
constexpr int kExitSuccess = 0;
constexpr int kExitTemporary = 0;  // the client starts the task again later
constexpr int kExitAborted = 194;
constexpr int kExitGuestOutOfMemory = 205;
// Returned by main when the saved run time already exceeds the job duration.
constexpr int kExitAlreadyComplete = 197;
// The fatal-signal handler's, unless the exit path under way set another.
constexpr int kExitFatalSignal = 193;
// VirtualBox cannot run this VM on this host, now or later.
constexpr int kExitHypervisorFailure = kErrExec;
// The VM is registered and --register_only ends the task there.
constexpr int kExitRegisteredOnly = kErrFopen;
// The client API runtime could not start and not even the temporary exit
// could be recorded: its code is the status, or this one when the code's
// low byte would read as success.
constexpr int kExitRuntimeFailed = 1;

#endif  // VMPILOT_CODES_ERROR_CODES_H_
