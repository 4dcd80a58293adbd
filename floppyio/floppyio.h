// FloppyIO: the host end of the floppy-image channel to the guest.
// (Placeholder declaration; the channel itself is built with the VM control.)
#ifndef VMPILOT_FLOPPYIO_FLOPPYIO_H_
#define VMPILOT_FLOPPYIO_FLOPPYIO_H_

class FloppyIO {
 public:
  virtual ~FloppyIO() = default;
};

#endif  // VMPILOT_FLOPPYIO_FLOPPYIO_H_
