#include "ipc/client_shm.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "codes/error_codes.h"

namespace {

// The flag is a plain byte in memory that the other process writes too;
// atomic_ref gives it the ordering the handoff needs without changing layout.
bool flag_is_set(MESSAGE_CHANNEL& slot) {
  return std::atomic_ref<unsigned char>(slot.full).load(std::memory_order_acquire) != 0;
}

void store_flag(MESSAGE_CHANNEL& slot, unsigned char value) {
  std::atomic_ref<unsigned char>(slot.full).store(value, std::memory_order_release);
}

}  // namespace

bool slot_is_full(MESSAGE_CHANNEL& slot) { return flag_is_set(slot); }

bool post(MESSAGE_CHANNEL& slot, const char* text) {
  if (flag_is_set(slot)) return false;
  if (text == nullptr) text = "";
  size_t length = strnlen(text, kMsgTextMax);
  memcpy(slot.text, text, length);
  slot.text[length] = '\0';
  store_flag(slot, 1);
  return true;
}

bool take(MESSAGE_CHANNEL& slot, char* buffer) {
  if (!flag_is_set(slot)) return false;
  // The writer is another process: never trust its text to be terminated.
  size_t length = strnlen(slot.text, kMsgTextMax);
  memcpy(buffer, slot.text, length);
  buffer[length] = '\0';
  store_flag(slot, 0);
  return true;
}

int attach_shmem(int key, CLIENT_SHM** block) {
  int id = shmget(key, 0, 0);
  if (id < 0) {
    perror("shmget in attach_shmem");
    return kErrShmget;
  }
  // A segment shorter than the block would make the last slots lie outside
  // the mapping. When it cannot be inspected, shmat decides.
  struct shmid_ds info;
  if (shmctl(id, IPC_STAT, &info) == 0 && info.shm_segsz < sizeof(CLIENT_SHM)) {
    fprintf(stderr, "attach_shmem: segment of %lu bytes is too small\n",
            static_cast<unsigned long>(info.shm_segsz));
    return kErrShmget;
  }
  void* address = shmat(id, nullptr, 0);
  if (address == reinterpret_cast<void*>(-1)) {
    perror("shmat");
    return kErrShmat;
  }
  *block = static_cast<CLIENT_SHM*>(address);
  return 0;
}

int map_shared_file(const char* path, CLIENT_SHM** block) {
  *block = nullptr;
  int fd = open(path, O_RDWR);
  if (fd < 0) return kErrShmget;
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_size < static_cast<off_t>(sizeof(CLIENT_SHM))) {
    close(fd);
    return kErrShmget;
  }
  void* address =
      mmap(nullptr, static_cast<size_t>(info.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (address == MAP_FAILED) return kErrShmget;
  *block = static_cast<CLIENT_SHM*>(address);
  return 0;
}
