// Operating-system services the core is written against, for Linux.
#ifndef QUARLE_PLATFORM_H
#define QUARLE_PLATFORM_H

// Ends the process with status (atexit handlers run); does not return.
[[noreturn]] void ExitWithStatus(int status);
// The current system time in seconds since 1 January 1601.
double GetSystemClockSeconds();
// Seconds of processor time (user plus system) used by the process.
double GetProcessUserTime();

#endif
