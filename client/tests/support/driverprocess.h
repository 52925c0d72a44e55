#pragma once
// Runs the driver program (a client of the C API) as a process and returns
// what it printed.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "foundation/tests/support/file_test_support.h"
#include "indexer/tests/support/cullerprocess.h"

inline const std::string kDriverProgram = WIMBREL_BINARY_DIR "/bin/wbdriver";

struct DriverRun {
    int status = -1;  // exit status, -1 when it had to be killed
    std::string output;

    // The printed change lines that hold every one of the texts.
    std::vector<std::string> Lines(const std::vector<std::string>& texts) const
    {
        std::vector<std::string> found;
        size_t start = 0;
        while (start < output.size()) {
            size_t end = output.find('\n', start);
            if (end == std::string::npos)
                end = output.size();
            const std::string line = output.substr(start, end - start);
            bool all = line.rfind("change ", 0) == 0;
            for (const std::string& text : texts)
                all = all && line.find(text) != std::string::npos;
            if (all)
                found.push_back(line);
            start = end + 1;
        }
        return found;
    }
};

// Starts the program args[0] with the rest as its arguments, its standard
// output written to outputPath; 0 when it could not start.
inline pid_t SpawnWithOutput(const std::vector<std::string>& args, const std::string& outputPath)
{
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : 0;
}

// A program with arguments, its output in a file of the scratch folder. The
// command is the program and the arguments before the given ones (such as
// the wine launcher and a Windows program).
inline DriverRun RunClientProgram(const std::vector<std::string>& command, const ScratchFolder& scratch,
                                  const std::vector<std::string>& arguments, double limitSeconds = 120)
{
    const std::string outputPath = scratch / "driver.out";
    std::vector<std::string> args = command;
    args.insert(args.end(), arguments.begin(), arguments.end());
    DriverRun run;
    const pid_t pid = SpawnWithOutput(args, outputPath);
    EXPECT_GT(pid, 0);
    if (pid <= 0)
        return run;
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, limitSeconds);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    run.output = ReadBytes(outputPath);
    return run;
}

// The driver with arguments, its output in a file of the scratch folder.
inline DriverRun RunDriver(const ScratchFolder& scratch, const std::vector<std::string>& arguments,
                           double limitSeconds = 120)
{
    return RunClientProgram({kDriverProgram}, scratch, arguments, limitSeconds);
}
