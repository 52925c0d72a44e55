#pragma once
// Running wimbrelquery to its end with its output caught, for the tests that
// index folders through the real culler and gleaner and search them.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "cullerprocess.h"

inline const std::string kQueryProgram = WIMBREL_BINARY_DIR "/bin/wimbrelquery";
inline constexpr double kQueryRunLimitSeconds = 180;

struct QueryOutcome {
    int status = -1;  // exit status, -1 when it did not end normally
    std::string out;
    std::string err;
};

// Starts wimbrelquery with args, its standard output and error as outputs
// sets them; -1 when it could not start.
inline pid_t SpawnQueryProgramWith(const std::vector<std::string>& args,
                                   const std::function<void(posix_spawn_file_actions_t&)>& outputs)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    outputs(actions);
    std::vector<char*> argv{const_cast<char*>(kQueryProgram.c_str())};
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, kQueryProgram.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    return spawned == 0 ? pid : -1;
}

// The same with its output going to the files out and err.
inline pid_t SpawnQueryProgram(const std::vector<std::string>& args, const std::string& out, const std::string& err)
{
    return SpawnQueryProgramWith(args, [&](posix_spawn_file_actions_t& actions) {
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    });
}

// Runs wimbrelquery with args; its output goes through files in scratch.
inline QueryOutcome RunQueryProgram(const std::vector<std::string>& args, const std::string& scratch)
{
    const std::string out = scratch + "/query-out.txt", err = scratch + "/query-err.txt";
    QueryOutcome run;
    const pid_t pid = SpawnQueryProgram(args, out, err);
    if (pid <= 0)
        return run;
    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; }, kQueryRunLimitSeconds);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ADD_FAILURE() << "wimbrelquery did not end";
    } else if (WIFEXITED(status)) {
        run.status = WEXITSTATUS(status);
    }
    run.out = ReadText(out);
    run.err = ReadText(err);
    return run;
}
