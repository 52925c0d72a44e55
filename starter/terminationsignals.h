#pragma once
// Termination requests to the starter process (SIGTERM, SIGINT on POSIX)
// arrive as a call on a thread of their own, never in a signal handler, so the
// starter stops through its normal quit path. So does the end of a child
// process (SIGCHLD), so that the starter reaps it at once.

#include <functional>

// Keeps the termination requests from every thread started afterwards; call
// first thing in main, before any thread exists.
void BlockTerminationSignals();

// Starts the thread that waits for termination requests and calls onRequest
// for each, and onChildEnded (when given) after a child process ended
// (BlockTerminationSignals must have run).
void WatchTerminationSignals(std::function<void()> onRequest, std::function<void()> onChildEnded = {});

// Notes the process that launched this one (its parent); call first thing in
// main, before the launcher may have ended.
void NoteLauncher();
// Takes the process the launcher named as itself (a client that may have been
// gone before this process first looked, or that started it through another
// program) for the launcher, in place of the parent noted; 0 names none.
void NameLauncher(int pid);
// Whether the launcher still runs: false once it has ended (also when it had
// ended before it was noted or named), true when none was noted (a starter
// run inside another program).
bool LauncherRunning();
