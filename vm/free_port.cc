// Choosing a free TCP port for the port forwards and the remote desktop.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "codes/error_codes.h"
#include "vm/vbox_machine.h"

namespace {}  // namespace

int VBOX_MACHINE::find_free_port(bool is_remote, int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    perror("socket");
    return kErrSocket;
  }

  int result = 0;
  sockaddr_in address;
  memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(0);
  address.sin_addr.s_addr = htonl(is_remote ? INADDR_ANY : INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    result = kErrBind;
  } else {
    socklen_t length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      // Without the bound address there is no port to report.
      result = kErrBind;
    } else {
      port = ntohs(address.sin_port);
    }
  }
  close(fd);
  return result;
}
