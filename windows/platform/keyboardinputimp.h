#pragma once
// The console keyboard test of the console client: whether a key press (or,
// for standard input that is no console, a line or the end of the input)
// waits to be read, so the client can idle until the user types.

#include "windows/platform/win32.h"

// The keyboard-input interface.
class CBasicKeyboardInputImp {
public:
    virtual ~CBasicKeyboardInputImp() = default;
    // True at once when input waits; otherwise sleeps the seconds and
    // answers whether input waits then.
    virtual bool WaitForKeyPressed(float seconds) = 0;
    // Whether standard input is a console rather than a file or pipe.
    virtual bool IsInteractive() = 0;
};

// The Windows keyboard test on the standard-input handle:
// - a console: a key-down event is queued (peeked, left in the queue);
// - a pipe: bytes wait in it, or the writer has closed it (the end of the
//   input must be read too, so that the reader sees it and stops);
// - anything else (a file): always true, a read never blocks.
class CKeyboardInputImp : public CBasicKeyboardInputImp {
public:
    bool WaitForKeyPressed(float seconds) override;
    bool IsInteractive() override;

    // The test itself, on any input handle.
    static bool InputWaiting(HANDLE input);
};

// Forwards to the process's one CKeyboardInputImp, made on first use.
bool WaitForKeyPressed(float seconds);

// Makes the console read and write UTF-8, so typed non-ASCII text reaches
// the program as UTF-8 and UTF-8 output shows as written. No effect when
// there is no console.
void UseUTF8Console();
