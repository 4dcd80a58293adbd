// The driver's way out of a run that is to be restarted later.
#ifndef VMPILOT_DRIVER_TASK_END_H_
#define VMPILOT_DRIVER_TASK_END_H_

// zoren_temporary_exit(), and if that cannot record the exit (the slot
// directory is not writable) an exit through the API anyway: carrying on
// would run a job whose VM was just powered off.
[[noreturn]] void end_temporarily(int delay_seconds, const char* reason, bool notice);

#endif  // VMPILOT_DRIVER_TASK_END_H_
