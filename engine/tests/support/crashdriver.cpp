/*
 * Starts the driver as a child process with its standard output on a pipe, gathers the text until
 * the pipe ends, then reaps the child and splits the text into lines. The index opener passes the
 * same signatures, field count and record size as the driver, so a test can open what a killed run
 * left.
 */
#include "engine/tests/support/crashdriver.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>

#include "engine/tools/indexcrashplan.h"

extern char** environ;

namespace {

const char* const kDriver = WIMBREL_BINARY_DIR "/bin/indexcrashdriver";

}  // namespace

DriverRun RunCrashDriver(const std::vector<std::string>& args)
{
    int out[2];
    if (pipe(out) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<char*> argv{const_cast<char*>(kDriver)};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, kDriver, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its own write end, or the read loop below would never see the end of
    // the pipe.
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(out[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
    close(out[0]);
    if (spawned != 0)
        throw std::runtime_error("cannot start " + std::string(kDriver));
    DriverRun run;
    // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
    // exit.
    while (waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        run.lines.push_back(line);
    return run;
}

void OpenCrashIndex(CQIE& engine, const std::string& folder)
{
    // Variables rather than literals, because Open hands the version pair back through them.
    unsigned major = 1, minor = 0;
    engine.Open(indexcrash::kSignature1, indexcrash::kSignature2, major, minor, folder.c_str(), "Index", true,
                indexcrash::kFieldCount, -1, nullptr, nullptr, false);
}
