/*
 * Works out where the guest's web page and remote desktop are reached on the host and hands each
 * address to the client API. A port of 0 means there is nothing to publish, and no address is
 * sent.
 */
#include "driver/publication.h"

#include <stdio.h>

#include "api/zoren_api.h"
#include "sys/own_file.h"

int graphics_host_port(const VBOX_MACHINE& vm) {
  if (vm.job.pf_guest_port == 0) return 0;
  for (const PORT_MAPPING& mapping : vm.effective_port_mappings) {
    if (mapping.guest_port == vm.job.pf_guest_port) return mapping.host_port;
  }
  return vm.effective_pf_host_port;
}

void publish_graphics_port(const VBOX_MACHINE& vm) {
  int port = graphics_host_port(vm);
  if (port == 0) return;
  char url[64];
  snprintf(url, sizeof(url), "http://localhost:%d", port);
  zoren_publish_graphics_url(url);
}

void publish_desktop_port(const VBOX_MACHINE& vm) {
  if (vm.desktop_port == 0) return;
  FILE* file = open_own_stream("vbox_remote_desktop.xml", kOwnFileRewrite);
  // If the file cannot be opened, the address is still published.
  if (file) {
    fprintf(file, "<remote_desktop>\n  <host_port>%d</host_port>\n</remote_desktop>\n",
            vm.desktop_port);
    fclose(file);
  }
  char address[64];
  snprintf(address, sizeof(address), "localhost:%d", vm.desktop_port);
  zoren_publish_desktop_addr(address);
}
