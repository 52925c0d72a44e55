#pragma once
// CConsoleReader: the bytes of standard input on Windows, for a console
// client's line input. A console is read with ReadConsoleW and handed on as
// UTF-8 with "\r\n" made "\n", whatever the console's code page; its wait
// is the keyboard test (CKeyboardInputImp). A pipe or a file is read as it
// is by a reader thread, so the wait sees bytes and the end of the input on
// every pipe (wine's pipes from the host cannot be peeked).

#include <memory>
#include <string>
#include <thread>

#include "windows/platform/win32.h"

class CConsoleReader {
public:
    explicit CConsoleReader(HANDLE input = GetStdHandle(STD_INPUT_HANDLE)) : mInput(input) {}
    ~CConsoleReader();
    CConsoleReader(const CConsoleReader&) = delete;
    CConsoleReader& operator=(const CConsoleReader&) = delete;

    // True when input (or its end) waits to be read within seconds; looks
    // again every 0.1 s.
    bool WaitForInput(double seconds);
    // Appends what one read gives to out; false at the end of the input or
    // when it cannot be read.
    bool Read(std::string& out);
    bool IsConsole() const;

    // Turns the console's echo off for its lifetime; nothing for a pipe.
    class EchoOff {
    public:
        explicit EchoOff(const CConsoleReader& reader);
        ~EchoOff();
        EchoOff(const EchoOff&) = delete;
        EchoOff& operator=(const EchoOff&) = delete;
        bool Active() const { return mActive; }

    private:
        HANDLE mInput;
        DWORD mSaved = 0;
        bool mActive = false;
    };

private:
    struct Pending;
    void StartReader();

    HANDLE mInput;
    std::shared_ptr<Pending> mPending;
    std::thread mReader;
};
