// CLIENT_SHM: the 8192-byte block of eight one-slot mailboxes that the client
// and the application share.
//
// Each MESSAGE_CHANNEL has exactly one writer process and one reader process
// and a full flag: the writer fills the slot only while the flag is 0 and
// then stores 1 (release); the reader copies the text only while the flag is
// 1 and then stores 0 (release). Flag tests are acquire loads. No lock
// between the processes is needed. post() and take() serve either side.
//
// The client creates the block zero-filled (all slots empty) as a System V
// segment or as the file "zoren_mmap_file"; the application only attaches
// it, once, and never detaches, clears or removes it.
#ifndef VMPILOT_IPC_CLIENT_SHM_H_
#define VMPILOT_IPC_CLIENT_SHM_H_

#include <cstddef>

#include "codes/error_codes.h"

constexpr int kMsgChannelSize = 1024;
constexpr int kMsgTextMax = 1022;     // longest message; longer ones are cut
constexpr int kMsgBufferSize = 1023;  // smallest buffer take() may be given
constexpr const char* kSharedFileName = "zoren_mmap_file";

struct MESSAGE_CHANNEL {
  unsigned char full;              // 0 empty, 1 a message is waiting; touch only via post/take
  char text[kMsgChannelSize - 1];  // NUL-terminated message
};

struct CLIENT_SHM {
  MESSAGE_CHANNEL control_in;       // client -> app: suspend, resume, quit, ...
  MESSAGE_CHANNEL reserved_1;       // never touched by the application
  MESSAGE_CHANNEL reserved_2;       // never touched by the application
  MESSAGE_CHANNEL graphics_out;     // app -> client: web graphics / desktop address
  MESSAGE_CHANNEL heartbeat_in;     // client -> app: heartbeat, wss, suspend_network
  MESSAGE_CHANNEL status_out;       // app -> client: status reports
  MESSAGE_CHANNEL trickle_up_out;   // app -> client: new trickle-up notice
  MESSAGE_CHANNEL trickle_down_in;  // client -> app: never taken by this program
};

static_assert(sizeof(MESSAGE_CHANNEL) == 1024);
static_assert(offsetof(MESSAGE_CHANNEL, text) == 1);
static_assert(sizeof(CLIENT_SHM) == 8192);
static_assert(offsetof(CLIENT_SHM, heartbeat_in) == 4096);
static_assert(offsetof(CLIENT_SHM, trickle_down_in) == 7168);

// Puts `text`, cut to kMsgTextMax characters, into an empty slot and marks
// it full. Returns false, changing nothing, when the slot is already full.
bool post(MESSAGE_CHANNEL& slot, const char* text);

// True while a message waits in the slot.
bool slot_is_full(MESSAGE_CHANNEL& slot);

// Copies a waiting message (at most kMsgTextMax characters and a NUL) into
// `buffer`, which holds at least kMsgBufferSize bytes, and marks the slot
// empty. Returns false, leaving `buffer` untouched, when the slot is empty.
bool take(MESSAGE_CHANNEL& slot, char* buffer);

// Attaches the existing System V segment `key` read-write. Returns 0 and the
// block in *block; kErrShmget when no usable segment has that key (printing the
// system error after "shmget in attach_shmem"); kErrShmat when attaching fails
// (printing it after "shmat").
int attach_shmem(int key, CLIENT_SHM** block);

// Maps the existing file `path` shared and read-write; the descriptor is
// closed, the mapping stays. Sets *block to nullptr first. Returns 0 and the
// block, or kErrShmget when the file cannot be opened, its size cannot be read or
// is too small for a CLIENT_SHM, or the mapping fails.
int map_shared_file(const char* path, CLIENT_SHM** block);

#endif  // VMPILOT_IPC_CLIENT_SHM_H_
