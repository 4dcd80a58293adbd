// Telling the client where the guest's web page and remote desktop are.
#ifndef VMPILOT_DRIVER_PUBLICATION_H_
#define VMPILOT_DRIVER_PUBLICATION_H_

#include "vm/vbox_machine.h"

// Host port of the web-graphics forward: the first of the effective port
// mappings to the job's pf_guest_port; failing that (a VM kept registered
// from an earlier run is not rebuilt, so its forward is not among them) the
// effective pf_host_port. 0 when there is none.
int graphics_host_port(const VBOX_MACHINE& vm);

// Publishes "http://localhost:<port>" for the web-graphics forward.
void publish_graphics_port(const VBOX_MACHINE& vm);

// With a desktop_port: writes vbox_remote_desktop.xml and publishes
// "localhost:<port>".
void publish_desktop_port(const VBOX_MACHINE& vm);

#endif  // VMPILOT_DRIVER_PUBLICATION_H_
