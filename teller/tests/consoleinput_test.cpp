// The console's line input over a pipe and a terminal.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "foundation/tests/support/process_test_support.h"
#include "teller/consoleinput.h"

namespace {

// Both ends of a pipe, owned by this object. The tests declare it before the ConsoleInput that
// reads from it, so the reading end is still open when the input is destroyed.
class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe(mEnds), 0); }
    ~Pipe()
    {
        CloseWriter();
        close(mEnds[0]);
    }
    int Reader() const { return mEnds[0]; }
    // The tests write before anything reads, so what is written must fit in the pipe's buffer, or
    // write() would block for good. A failed assertion here leaves only Write, not the test that
    // called it.
    void Write(const std::string& bytes) { ASSERT_EQ(write(mEnds[1], bytes.data(), bytes.size()), ssize_t(bytes.size())); }
    void CloseWriter()
    {
        // The -1 marks the end as closed: a test closes the writer to signal the end of input, and
        // the destructor then calls this again without closing a descriptor number that may have
        // been reused.
        if (mEnds[1] >= 0)
            close(mEnds[1]);
        mEnds[1] = -1;
    }

private:
    int mEnds[2] = {-1, -1};
};

using Result = ConsoleInput::Result;

TEST(ConsoleInput, LinesOverTheLimitAreRefusedWholeAndTheEndIsReportedForEver)
{
    Pipe pipe;
    ConsoleInput input(pipe.Reader());
    EXPECT_FALSE(input.WaitForInput(0.01)) << "nothing typed yet";
    // The limit from both sides: 1023 bytes are still a line, 1024 are refused.
    pipe.Write("first\n" + std::string(1023, 'a') + "\n" + std::string(1024, 'b') + "\n");
    // The refused 5000 bytes must be dropped up to their newline: a remainder returned as a line
    // would come in place of "after".
    pipe.Write(std::string(5000, 'c') + "\nafter\nlast");
    pipe.CloseWriter();
    EXPECT_TRUE(input.WaitForInput(1));
    std::string line;
    EXPECT_EQ(input.ReadLine(line), Result::kLine);
    EXPECT_EQ(line, "first");
    EXPECT_EQ(input.ReadLine(line), Result::kLine);
    EXPECT_EQ(line, std::string(1023, 'a'));
    line = "unchanged";
    EXPECT_EQ(input.ReadLine(line), Result::kTooLong);
    EXPECT_EQ(input.ReadLine(line), Result::kTooLong);
    EXPECT_EQ(input.ReadLine(line), Result::kLine);
    EXPECT_EQ(line, "after");
    EXPECT_EQ(input.ReadLine(line), Result::kLine) << "a last line without its newline";
    EXPECT_EQ(line, "last");
    // At the end of input WaitForInput reports true even with no time to wait, so a caller goes on
    // to ReadLine and learns of the end.
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(input.WaitForInput(0));
        EXPECT_EQ(input.ReadLine(line), Result::kEnd);
    }
}

TEST(ConsoleInput, AnOverlongLastLineWithoutNewlineIsRefused)
{
    Pipe pipe;
    ConsoleInput input(pipe.Reader());
    // Here the end of input, not a newline, completes the line: it is refused once, and only then
    // comes the end.
    pipe.Write(std::string(2000, 'x'));
    pipe.CloseWriter();
    std::string line;
    EXPECT_EQ(input.ReadLine(line), Result::kTooLong);
    EXPECT_EQ(input.ReadLine(line), Result::kEnd);
}

// Lines from Windows end in "\r\n": the same lines as with "\n", the same
// limit, on a line the reads split between its "\r" and its "\n" too.
TEST(ConsoleInput, CarriageReturnNewlineEndsALineAsNewlineDoes)
{
    Pipe pipe;
    ConsoleInput input(pipe.Reader());
    // Three lines of 3072 bytes, then a line of the longest length whose
    // "\r" is the 4096th byte: the first read (4096 bytes) ends with it.
    const std::string longest(ConsoleInput::kMaxLineBytes, 'c');
    std::string bytes;
    for (int i = 0; i < 3; ++i)
        bytes += std::string(ConsoleInput::kMaxLineBytes, 'p') + "\n";
    // With its "\r" this line has 1024 bytes, one over the limit, yet it must be accepted: the
    // "\r" of a line end does not count. Its "\n" comes first in the next read.
    bytes += longest + "\r\n";
    bytes += "-\r\na\r\n\r\nplain\nC:\\docs\\rtf\r\n" + std::string(ConsoleInput::kMaxLineBytes + 1, 'b') + "\r\n";
    // The last line ends in "\r" with no "\n" after it, and that "\r" is removed too.
    bytes += "in\rside\r\nlast\r";
    pipe.Write(bytes);
    pipe.CloseWriter();
    const std::vector<std::pair<Result, std::string>> expected = {
        {Result::kLine, std::string(ConsoleInput::kMaxLineBytes, 'p')},
        {Result::kLine, std::string(ConsoleInput::kMaxLineBytes, 'p')},
        {Result::kLine, std::string(ConsoleInput::kMaxLineBytes, 'p')},
        {Result::kLine, longest},
        {Result::kLine, "-"},
        {Result::kLine, "a"},
        {Result::kLine, ""},
        {Result::kLine, "plain"},
        {Result::kLine, "C:\\docs\\rtf"},
        {Result::kTooLong, ""},
        {Result::kLine, "in\rside"},  // only the "\r" of the line end goes
        {Result::kLine, "last"},
        {Result::kEnd, ""},
    };
    for (size_t i = 0; i < expected.size(); ++i) {
        std::string line;
        EXPECT_EQ(input.ReadLine(line), expected[i].first) << "line " << i;
        // The text is compared for accepted lines only; the empty strings beside kTooLong and kEnd
        // are not checked.
        if (expected[i].first == Result::kLine) {
            EXPECT_EQ(line, expected[i].second) << "line " << i;
        }
    }
}

// A secret typed on a terminal is not echoed; an ordinary line is.
TEST(ConsoleInput, SecretsAreReadWithTheTerminalEchoOff)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    ConsoleInput input(slave);
    std::string secret;
    Result result = Result::kEnd;
    // ReadSecret blocks until a line arrives, so it runs in its own thread; result and secret are
    // read only after the join.
    std::thread reader([&] { result = input.ReadSecret(secret); });
    // The terminal echoes bytes as they arrive, so the secret is typed only once the echo is seen
    // to be off.
    ASSERT_TRUE(WaitFor(
        [&] {
            termios mode{};
            return tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ECHO) == 0;
        },
        10));
    ASSERT_EQ(write(master, "hidden-pw\n", 10), 10);
    reader.join();
    EXPECT_EQ(result, Result::kLine);
    EXPECT_EQ(secret, "hidden-pw");
    termios mode{};
    ASSERT_EQ(tcgetattr(slave, &mode), 0);
    EXPECT_NE(mode.c_lflag & ECHO, 0u) << "the echo is back on";

    std::string line;
    ASSERT_EQ(write(master, "shown\n", 6), 6);
    EXPECT_EQ(input.ReadLine(line), Result::kLine);
    EXPECT_EQ(line, "shown");

    // What the terminal showed: the ordinary line, never the secret.
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string shown;
    char chunk[256];
    // The slave is still open, so a blocking read would hang once the output is drained;
    // non-blocking, it returns -1 and ends the loop.
    for (ssize_t n; (n = read(master, chunk, sizeof chunk)) > 0;)
        shown.append(chunk, static_cast<size_t>(n));
    // Finding the ordinary line proves that echoed text is captured at all, without which the
    // secret's absence would prove nothing.
    EXPECT_NE(shown.find("shown"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("hidden-pw"), std::string::npos) << shown;
    close(master);
    close(slave);
}

}  // namespace
