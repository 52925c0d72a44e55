#pragma once
// ConsoleInput: the console's standard input, read line by line.
//
// The input is watched with poll (on Windows through CConsoleReader), so a
// pipe or a file works as well as a terminal: WaitForInput answers true as
// soon as a line (or the end of the input) can be read. A line ends in "\n"
// or "\r\n" (a pipe or a file from Windows), given without either. Lines
// are at most kMaxLineBytes bytes without their end; a longer line is
// refused whole (its bytes are skipped up to the next newline), never cut.
// Secrets are read with the echo of the terminal or console off.
//
// One thread; the object owns nothing but its look-ahead buffer.

#include <string>

class ConsoleInput {
public:
    static constexpr size_t kMaxLineBytes = 1023;

    enum class Result { kLine, kTooLong, kEnd };

    explicit ConsoleInput(int fd = 0) : mFD(fd) {}

    // True when input is waiting (or the input has ended) within seconds.
    bool WaitForInput(double seconds);

    // The next line without its line end. kEnd once the input has ended (a
    // last line without a newline is still given first).
    Result ReadLine(std::string& line);

    // ReadLine with the echo of a terminal turned off meanwhile.
    Result ReadSecret(std::string& line);

    // Whether the input is a terminal or console (not a pipe or a file).
    bool IsTerminal() const;

private:
    // Reads more bytes into the buffer; false at the end of the input.
    bool Fill();

    int mFD;
    std::string mBuffer;
    bool mEnded = false;
};
