/*
 * Runs a helper program as a child process and talks to it over two pipes, one to its standard
 * input and one from its standard output. Start creates the pipes and the process, Ask sends one
 * request and waits for its reply, and Stop kills and reaps the child. A failed or late exchange
 * stops the helper, so the caller must call Start again before the next Ask.
 */
#include "importerhelper/helperprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "importerhelper/pipeprotocol.h"

extern char** environ;

namespace {

// How long a helper whose input was closed may take to end by itself.
constexpr int kExitGraceMilliseconds = 1000;

using Clock = std::chrono::steady_clock;

}  // namespace

ImporterHelperProcess::ImporterHelperProcess(std::string program) : mProgram(std::move(program)) {}

ImporterHelperProcess::~ImporterHelperProcess()
{
    if (!IsRunning())
        return;
    // A helper ends at the end of its input; its output then closes.
    if (mToHelper >= 0) {
        close(mToHelper);
        mToHelper = -1;
    }
    // One deadline covers the whole wait. Reading and discarding the output lets a helper blocked
    // on a full pipe finish; Stop then reaps it, or kills it if it is still running.
    auto deadline = Clock::now() + std::chrono::milliseconds(kExitGraceMilliseconds);
    char buffer[256];
    while (mFromHelper >= 0) {
        struct pollfd p = {mFromHelper, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0)
            break;
        if (read(mFromHelper, buffer, sizeof buffer) <= 0)
            break;
    }
    Stop();
}

bool ImporterHelperProcess::Start()
{
    if (IsRunning())
        return true;
    // Applies to the whole process: writing to a helper that has died then fails with an error
    // instead of ending the crawler.
    signal(SIGPIPE, SIG_IGN);
    int input[2];
    int output[2];
    if (pipe2(input, O_CLOEXEC) != 0)
        return false;
    if (pipe2(output, O_CLOEXEC) != 0) {
        close(input[0]);
        close(input[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    // Nothing else of the crawler's (its link socket, its log) reaches the helper.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);
    // The same set is reused after the empty mask was stored. An ignored signal stays ignored
    // across exec, so SIGPIPE has to be put back to its default for the helper.
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char* argv[] = {const_cast<char*>(mProgram.c_str()), nullptr};
    pid_t pid = -1;
    int error = posix_spawn(&pid, mProgram.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // The child's ends must be closed here: while this process held the write end of the output
    // pipe, it would not see end of file when the helper exits.
    close(input[0]);
    close(output[1]);
    if (error != 0) {
        close(input[1]);
        close(output[0]);
        return false;
    }
    mPid = pid;
    mToHelper = input[1];
    mFromHelper = output[0];
    // Writes wait with a time limit rather than blocking on a full pipe.
    fcntl(mToHelper, F_SETFL, fcntl(mToHelper, F_GETFL) | O_NONBLOCK);
    return true;
}

ImporterHelperProcess::Answer ImporterHelperProcess::Ask(const std::string& path, const std::string& contentType,
                                                         std::chrono::milliseconds limit, std::string& attributes)
{
    attributes.clear();
    if (!IsRunning())
        return Answer::kBroken;
    // Shared by both directions: with a limit of 5000 ms, a request that takes 1000 ms to write
    // leaves 4000 ms for the reply.
    auto deadline = Clock::now() + limit;
    std::string request = EncodeRequest(path, contentType);
    if (!WriteAll(mToHelper, request.data(), request.size(), deadline)) {
        // Read before Stop, whose wait for the child could itself run past the deadline and turn a
        // broken pipe into a timeout.
        bool timedOut = Clock::now() >= deadline;
        Stop();
        return timedOut ? Answer::kTimedOut : Answer::kBroken;
    }
    FdByteReader reader(mFromHelper, deadline);
    switch (ReadReply(reader, attributes)) {
    case ReplyStatus::kAttributes: return Answer::kAttributes;
    case ReplyStatus::kNoResult: return Answer::kNoResult;
    case ReplyStatus::kTimedOut: Stop(); return Answer::kTimedOut;
    case ReplyStatus::kBroken: break;
    }
    Stop();
    return Answer::kBroken;
}

void ImporterHelperProcess::Stop()
{
    CloseDescriptors();
    // Taking the pid out in one step means the child is killed and reaped once, and a second Stop
    // does nothing.
    pid_t pid = mPid.exchange(-1);
    if (pid > 0) {
        kill(pid, SIGKILL);
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

void ImporterHelperProcess::RequestTermination() const
{
    // Copied once so that the test and the signal use the same value; kill with -1 would signal
    // every process it may reach.
    pid_t pid = mPid;
    if (pid > 0)
        kill(pid, SIGTERM);
}

void ImporterHelperProcess::CloseDescriptors()
{
    if (mToHelper >= 0)
        close(mToHelper);
    if (mFromHelper >= 0)
        close(mFromHelper);
    mToHelper = mFromHelper = -1;
}
