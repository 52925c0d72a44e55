#include "teller/consoleinput.h"

#ifdef _WIN32
#include "windows/platform/consolereader.h"
#else
#include <errno.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <cmath>
#include <cstdio>

#ifdef _WIN32

// Windows: standard input through the console reader (a console as UTF-8,
// a pipe or a file as it is); the fd is not used.

namespace {

using EchoOff = CConsoleReader::EchoOff;

CConsoleReader& StandardInput()
{
    static CConsoleReader reader;
    return reader;
}

}  // namespace

bool ConsoleInput::WaitForInput(double seconds)
{
    if (mEnded || mBuffer.find('\n') != std::string::npos)
        return true;
    return StandardInput().WaitForInput(seconds);
}

bool ConsoleInput::IsTerminal() const
{
    return StandardInput().IsConsole();
}

bool ConsoleInput::Fill()
{
    if (mEnded)
        return false;
    if (StandardInput().Read(mBuffer))
        return true;
    mEnded = true;  // end of input, or an input that cannot be read
    return false;
}

#else

namespace {

constexpr size_t kReadChunk = 4096;

// Turns the echo of a terminal off for its lifetime; nothing for a pipe.
class EchoOff {
public:
    explicit EchoOff(int fd) : mFD(fd)
    {
        if (isatty(fd) && tcgetattr(fd, &mSaved) == 0) {
            termios quiet = mSaved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            mActive = tcsetattr(fd, TCSANOW, &quiet) == 0;
        }
    }
    ~EchoOff()
    {
        if (mActive)
            tcsetattr(mFD, TCSANOW, &mSaved);
    }
    bool Active() const { return mActive; }

private:
    int mFD;
    termios mSaved{};
    bool mActive = false;
};

}  // namespace

bool ConsoleInput::WaitForInput(double seconds)
{
    if (mEnded || mBuffer.find('\n') != std::string::npos)
        return true;
    pollfd watched{mFD, POLLIN, 0};
    const int timeout = seconds <= 0 ? 0 : static_cast<int>(std::lround(seconds * 1000));
    const int ready = poll(&watched, 1, timeout);
    return ready > 0 && (watched.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

bool ConsoleInput::IsTerminal() const
{
    return isatty(mFD) != 0;
}

bool ConsoleInput::Fill()
{
    if (mEnded)
        return false;
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t got = read(mFD, chunk, sizeof chunk);
        if (got > 0) {
            mBuffer.append(chunk, static_cast<size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR)
            continue;
        mEnded = true;  // end of input, or an input that cannot be read
        return false;
    }
}

#endif

ConsoleInput::Result ConsoleInput::ReadLine(std::string& line)
{
    bool tooLong = false;
    for (;;) {
        const size_t newline = mBuffer.find('\n');
        if (newline != std::string::npos) {
            // "\r\n" ends a line as "\n" does.
            const size_t length = newline > 0 && mBuffer[newline - 1] == '\r' ? newline - 1 : newline;
            if (tooLong || length > kMaxLineBytes) {
                mBuffer.erase(0, newline + 1);
                return Result::kTooLong;
            }
            line.assign(mBuffer, 0, length);
            mBuffer.erase(0, newline + 1);
            return Result::kLine;
        }
        if (mBuffer.size() > kMaxLineBytes + 1) {
            // Too long already (even before a "\r" of its line end): keep
            // nothing of it while the rest arrives.
            tooLong = true;
            mBuffer.clear();
        }
        if (!Fill()) {
            if (!tooLong && mBuffer.empty())
                return Result::kEnd;
            if (!mBuffer.empty() && mBuffer.back() == '\r')
                mBuffer.pop_back();
            if (tooLong || mBuffer.size() > kMaxLineBytes) {
                mBuffer.clear();
                return Result::kTooLong;
            }
            line.swap(mBuffer);
            mBuffer.clear();
            return Result::kLine;
        }
    }
}

ConsoleInput::Result ConsoleInput::ReadSecret(std::string& line)
{
#ifdef _WIN32
    EchoOff quiet(StandardInput());
#else
    EchoOff quiet(mFD);
#endif
    const Result result = ReadLine(line);
    if (quiet.Active()) {
        std::fputc('\n', stdout);  // the newline the terminal did not echo
        std::fflush(stdout);
    }
    return result;
}
