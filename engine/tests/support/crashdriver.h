#pragma once
// Runs the index crash driver (indexcrashdriver) for the crash tests and
// opens the index it leaves behind.

#include <string>
#include <vector>

#include "engine/qie.h"

struct DriverRun {
    int status = 0;                  // as waitpid reports it
    std::vector<std::string> lines;  // what the driver printed, a line each
};

// Starts the driver with args, collects its output and waits for its end;
// throws when it cannot be started.
DriverRun RunCrashDriver(const std::vector<std::string>& args);

// Opens the crash driver's index in folder.
void OpenCrashIndex(CQIE& engine, const std::string& folder);
