#pragma once
// The real teller for the process tests: started with its options and its
// standard input and output on pipes, driven the way a user types: a line is
// sent once the text it answers has appeared.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tests/support/process_test_support.h"

extern char** environ;

inline const std::string kTellerProgram = WIMBREL_BINARY_DIR "/bin/teller";
// Generous limits for a loaded machine.
inline constexpr double kTellerTextLimit = 90;
inline constexpr double kTellerExitLimit = 60;

// Fills folder with count small text files, so that indexing them keeps the
// indexer busy long enough for its progress to be seen.
inline void WriteFillerFiles(const std::string& folder, int count)
{
    for (int i = 0; i < count; ++i)
        WriteBytes(folder + "/filler" + std::to_string(i) + ".txt", "filler text number " + std::to_string(i) + "\n");
}
inline constexpr int kFillerFiles = 1500;

// The files added, changed and removed that the "Update done" lines of an
// output say, summed over the lines.
inline std::array<int, 3> UpdatedFileCounts(const std::string& output)
{
    std::array<int, 3> sum{0, 0, 0};
    constexpr char kCounts[] = "; files added ";
    for (size_t at = output.find("Update done: "); at != std::string::npos;
         at = output.find("Update done: ", at + 1)) {
        const size_t counts = output.find(kCounts, at);
        if (counts == std::string::npos || counts > output.find('\n', at))
            continue;
        int added = 0, changed = 0, removed = 0;
        if (std::sscanf(output.c_str() + counts, "; files added %d, changed %d, removed %d", &added, &changed,
                        &removed) == 3) {
            sum[0] += added;
            sum[1] += changed;
            sum[2] += removed;
        }
    }
    return sum;
}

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

    // The working folder teller starts in (the test's own by default).
    void SetWorkingFolder(std::string folder) { mWorkingFolder = std::move(folder); }
    // Standard input a terminal (without echo), as a person's: teller then
    // reads the next line while a search is still being answered.
    void SetTerminalInput() { mTerminalInput = true; }

    // Starts teller with the arguments; false when it could not be started.
    bool Start(const std::vector<std::string>& arguments)
    {
        signal(SIGPIPE, SIG_IGN);  // a teller that ended must not end the test
        int input[2], output[2];
        if (mTerminalInput ? !OpenTerminal(input) : pipe2(input, O_CLOEXEC) != 0)
            return false;
        if (pipe2(output, O_CLOEXEC) != 0)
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
        if (!mWorkingFolder.empty())
            posix_spawn_file_actions_addchdir_np(&actions, mWorkingFolder.c_str());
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
    // Waits until text appears anywhere in the output; the read position
    // stays where it is.
    bool Saw(const std::string& text, double seconds = kTellerTextLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
        while (mText.find(text) == std::string::npos)
            if (!Pull(SecondsUntil(deadline)))
                return false;
        return true;
    }
    // Expect for the first of several texts to appear; its position in the
    // list, -1 when none appeared in time.
    int ExpectOneOf(const std::vector<std::string>& texts, double seconds = kTellerTextLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
        for (;;) {
            int first = -1;
            size_t firstAt = std::string::npos;
            for (size_t i = 0; i < texts.size(); ++i) {
                const size_t at = mText.find(texts[i], mRead);
                if (at < firstAt) {
                    firstAt = at;
                    first = static_cast<int>(i);
                }
            }
            if (first >= 0) {
                mRead = firstAt + texts[first].size();
                return first;
            }
            if (!Pull(SecondsUntil(deadline)))
                return -1;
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

    // Waits for the exit and reads what teller wrote until then (programs it
    // started may keep the output open); the exit code, -1 when the process
    // did not end in time.
    int Finish(double seconds = kTellerExitLimit)
    {
        const auto deadline = std::chrono::steady_clock::now() +
                              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(seconds));
        while (!Reap()) {
            if (SecondsUntil(deadline) <= 0)
                return -1;
            Pull(std::min(0.05, SecondsUntil(deadline)));
        }
        while (Pull(0.05)) {
        }
        return WIFEXITED(ExitStatus()) ? WEXITSTATUS(ExitStatus()) : -1;
    }

    // At the menu prompt: searches for text until count items are found (an
    // index may still be building), at most tries times a second apart. The
    // results come while the next menu prompt waits.
    bool SearchUntil(const std::string& text, const std::string& count, int tries = 60)
    {
        for (int i = 0; i < tries; ++i) {
            Send("S");
            if (!Answer("search string: ", text))
                return false;
            const int answer = ExpectOneOf({" items found\n", "Error: no connected collection to search\n"});
            if (answer < 0)
                return false;
            if (answer == 1) {
                // The menu prompt comes back before the next try.
                if (!Expect("Choice: "))
                    return false;
                std::this_thread::sleep_for(std::chrono::seconds(1));
                continue;
            }
            const size_t end = mText.rfind(" items found\n");
            size_t start = end;
            while (start > 0 && std::isdigit(static_cast<unsigned char>(mText[start - 1])))
                --start;
            if (mText.compare(start, end - start, count) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        return false;
    }

    // Everything teller wrote, and what is left after the last text waited for.
    const std::string& Output() const { return mText; }
    std::string Unread() const { return mText.substr(mRead); }
    std::string Errors() const { return ReadText(mErrorPath); }

private:
    // A terminal pair as a pipe's ends: [0] the terminal teller reads,
    // [1] its controlling side the test writes to.
    static bool OpenTerminal(int ends[2])
    {
        int controller = -1, terminal = -1;
        if (openpty(&controller, &terminal, nullptr, nullptr, nullptr) != 0)
            return false;
        termios mode{};
        if (tcgetattr(terminal, &mode) == 0) {
            mode.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
            tcsetattr(terminal, TCSANOW, &mode);
        }
        fcntl(controller, F_SETFD, FD_CLOEXEC);
        fcntl(terminal, F_SETFD, FD_CLOEXEC);
        ends[0] = terminal;
        ends[1] = controller;
        return true;
    }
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
    std::string mWorkingFolder;
    bool mTerminalInput = false;
    int mInput = -1;
    int mOutput = -1;
    std::string mText;
    size_t mRead = 0;
};
