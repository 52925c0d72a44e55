#pragma once
// The real teller for the process tests: started with its options and its
// standard input and output on pipes, driven the way a user types: a line is
// sent once the text it answers has appeared.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "foundation/tests/support/process_test_support.h"

extern char** environ;

inline const std::string kTellerProgram = WIMBREL_BINARY_DIR "/bin/teller";
// Generous limits for a loaded machine.
inline constexpr double kTellerTextLimit = 90;
inline constexpr double kTellerExitLimit = 60;

class TellerProcess : public ChildProcess {
public:
    explicit TellerProcess(std::string errorPath, std::string program = kTellerProgram)
        : mErrorPath(std::move(errorPath)), mProgram(std::move(program))
    {
    }
    ~TellerProcess()
    {
        CloseInput();
        if (mOutput >= 0)
            close(mOutput);
        Kill();
    }
    TellerProcess(const TellerProcess&) = delete;
    TellerProcess& operator=(const TellerProcess&) = delete;

    // Starts teller with the arguments; false when it could not be started.
    bool Start(const std::vector<std::string>& arguments)
    {
        signal(SIGPIPE, SIG_IGN);  // a teller that ended must not end the test
        int input[2], output[2];
        if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0)
            return false;
        std::vector<std::string> all{mProgram};
        all.insert(all.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& argument : all)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, mErrorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = 0;
        const int started = posix_spawn(&pid, mProgram.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(input[0]);
        close(output[1]);
        mInput = input[1];
        mOutput = output[0];
        if (started != 0)
            return false;
        Adopt(pid);
        return true;
    }

    // Sends one line (a newline is added).
    void Send(const std::string& line) { Write(line + "\n"); }
    void Write(const std::string& bytes)
    {
        size_t sent = 0;
        while (mInput >= 0 && sent < bytes.size()) {
            const ssize_t n = write(mInput, bytes.data() + sent, bytes.size() - sent);
            if (n <= 0)
                break;
            sent += static_cast<size_t>(n);
        }
    }
    // Ends the standard input of teller.
    void CloseInput()
    {
        if (mInput >= 0)
            close(mInput);
        mInput = -1;
    }

    // Waits until text appears in the output after the last text waited for;
    // the output is then read past it. False (the output kept whole) when it
    // did not appear in time.
    bool Expect(const std::string& text, double seconds = kTellerTextLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        for (;;) {
            const size_t at = mText.find(text, mRead);
            if (at != std::string::npos) {
                mRead = at + text.size();
                return true;
            }
            if (!Pull(SecondsUntil(deadline)))
                return false;
        }
    }
    // Expect, then sends line.
    bool Answer(const std::string& text, const std::string& line)
    {
        if (!Expect(text))
            return false;
        Send(line);
        return true;
    }

    // Reads the output to its end and waits for the exit; the exit code, -1
    // when the process did not end in time.
    int Finish(double seconds = kTellerExitLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        while (Pull(SecondsUntil(deadline))) {
        }
        if (!WaitForExit(SecondsUntil(deadline)))
            return -1;
        return WIFEXITED(ExitStatus()) ? WEXITSTATUS(ExitStatus()) : -1;
    }

    // Everything teller wrote, and what is left after the last text waited for.
    const std::string& Output() const { return mText; }
    std::string Unread() const { return mText.substr(mRead); }
    std::string Errors() const { return ReadText(mErrorPath); }

private:
    static double SecondsUntil(std::chrono::steady_clock::time_point deadline)
    {
        return std::max(0.0, std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
    }
    // Reads what arrives within the time; false at the end of the output or
    // when nothing came.
    bool Pull(double seconds)
    {
        if (mOutput < 0 || seconds <= 0)
            return false;
        pollfd watched{mOutput, POLLIN, 0};
        if (poll(&watched, 1, static_cast<int>(seconds * 1000) + 1) <= 0)
            return false;
        char chunk[4096];
        const ssize_t n = read(mOutput, chunk, sizeof chunk);
        if (n <= 0) {
            close(mOutput);
            mOutput = -1;
            return false;
        }
        mText.append(chunk, static_cast<size_t>(n));
        return true;
    }

    std::string mErrorPath;
    std::string mProgram;
    int mInput = -1;
    int mOutput = -1;
    std::string mText;
    size_t mRead = 0;
};
