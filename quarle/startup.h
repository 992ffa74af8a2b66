// Library start-up and teardown, the termination-signal handler and the
// version texts.
#ifndef QUARLE_STARTUP_H
#define QUARLE_STARTUP_H

// The library's version number: 5.5.7.
constexpr unsigned long QuarleLibraryVersion = 0x557;

// Installs every hook by which a module calls up to a higher floor (each is
// named under its floor in quarle/quarle.h): InitializeQuarle does this first.
// A program that calls the library without starting it (the test and
// benchmark programs) installs them with this alone.
void InstallQuarleHooks();
// Must run before any other library call; path is the program's path as it
// received it (argv[0]), an installation folder, or null for the running
// executable. Installs the hooks, sets the locale, the lock-creation lock,
// the resource limits, the termination-signal handler (on each signal not
// found ignored), the teardown at exit and after a fatal error, the event
// mask of "QUARLE_DEBUG", the client path and name, and the debug trace.
// May be called again; each call repeats every step.
void InitializeQuarle(const char *path);
// Whether the next InitializeQuarle takes the termination signals over (the
// default) or leaves them to the program, putting back the handlers that were
// there before the library's: for a host that handles faults itself, such as
// a fuzzer that saves the input on which the process aborted. Returns the
// previous setting.
bool SetQuarleSignalHandling(bool install);
// Tears every registry down (temporary files deleted, Ghostscript unloaded);
// each rebuilds on its next use. Safe to call more than once.
void DestroyQuarle();
// The teardown that InitializeQuarle registers with atexit.
void DestroyQuarleAtExit();
// The handler of SIGABRT, SIGFPE, SIGINT and SIGTERM: waits for the copies
// into files that other threads make to end, unlinks the library's
// temporary files, puts back the handler that was in place before the
// library's and raises the signal again. Only async-signal-safe calls.
void QuarleSignalHandler(int signal);
// The version text; stores the version number in *number when number is non-null.
const char *GetQuarleVersion(unsigned long *number);
// The legal-notice line.
const char *GetQuarleCopyright();

#endif
