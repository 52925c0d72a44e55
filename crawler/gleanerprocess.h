#pragma once
// The crawler process: what the gleaner program's main does.

// Runs the crawler until its link ends or SIGTERM arrives; returns the exit
// status. SIGTERM is blocked in every thread and taken by one signal thread,
// which calls Crawler::Terminate: nothing runs in a signal handler.
int RunGleaner(int argc, char* const* argv);
