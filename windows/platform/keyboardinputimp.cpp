/*
 * Answers whether a read of standard input would find something, choosing the test by the kind of
 * handle. WaitForKeyPressed asks InputWaiting, sleeps once if nothing waits, and asks again.
 * InputWaiting sends a console to KeyDownQueued, peeks at a pipe for bytes, and reports anything
 * else as ready.
 */
#include "windows/platform/keyboardinputimp.h"

#include "windows/platform/win32.h"

namespace {

constexpr DWORD kPeekRecords = 256;

bool KeyDownQueued(HANDLE input)
{
    DWORD mode = 0;
    const bool hadMode = GetConsoleMode(input, &mode) != 0;
    if (hadMode)
        SetConsoleMode(input, 0);
    INPUT_RECORD records[kPeekRecords];
    DWORD count = 0;
    bool down = false;
    if (PeekConsoleInputA(input, records, kPeekRecords, &count)) {
        // Key releases, mouse moves and window events also sit in the queue and must not count as
        // typing.
        for (DWORD i = 0; i < count && !down; ++i)
            down = records[i].EventType == KEY_EVENT && records[i].Event.KeyEvent.bKeyDown;
    }
    if (hadMode)
        SetConsoleMode(input, mode);
    return down;
}

}  // namespace

bool CKeyboardInputImp::InputWaiting(HANDLE input)
{
    if (input == nullptr || input == INVALID_HANDLE_VALUE)
        return true;  // nothing to wait for: the read reports the end
    DWORD mode = 0;
    if (GetConsoleMode(input, &mode))
        return KeyDownQueued(input);
    if (GetFileType(input) == FILE_TYPE_PIPE) {
        DWORD available = 0;
        if (!PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr))
            return true;  // the writer has gone: the end of the input waits
        return available > 0;
    }
    return true;
}

bool CKeyboardInputImp::WaitForKeyPressed(float seconds)
{
    if (InputWaiting(GetStdHandle(STD_INPUT_HANDLE)))
        return true;
    // One sleep covers the whole time: 0.25 becomes 250 ms, and a key pressed meanwhile is noticed
    // only afterwards. Zero or less skips the sleep.
    if (seconds > 0)
        Sleep(static_cast<DWORD>(seconds * 1000));
    return InputWaiting(GetStdHandle(STD_INPUT_HANDLE));
}

bool CKeyboardInputImp::IsInteractive()
{
    return GetFileType(GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_CHAR;
}

bool WaitForKeyPressed(float seconds)
{
    static CKeyboardInputImp* keyboard = new CKeyboardInputImp();
    return keyboard->WaitForKeyPressed(seconds);
}

void UseUTF8Console()
{
    SetConsoleCP(CP_UTF8);
    SetConsoleOutputCP(CP_UTF8);
}
