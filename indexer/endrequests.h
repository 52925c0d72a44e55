#pragma once
// How the indexer process is asked to end: SIGTERM, SIGINT or SIGHUP on
// POSIX (taken with sigwait in the main thread, never in a handler), a
// console control event (Ctrl+C, Ctrl+Break, closing the console) on Windows.

#include <functional>

// Called before any thread starts (POSIX threads inherit the signal mask).
void PrepareEndRequests();

// Waits until ended() answers true, calling terminate() for each request to
// end that arrives meanwhile.
void WaitForEndRequests(const std::function<bool()>& ended, const std::function<void()>& terminate);

// Wakes WaitForEndRequests so that it looks at ended() again; any thread.
void WakeEndRequestWaiter();

// Whether the process launcherPID, this one's launcher and parent, still
// runs; false at once when it was no longer the parent at this call.
std::function<bool()> LauncherCheck(int launcherPID);
