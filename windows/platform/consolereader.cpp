/*
 * Gives a client's line input as bytes from either a console or a redirected input, choosing the
 * way by testing the handle. A console is read directly on the caller's thread and converted to
 * UTF-8. For other inputs the first wait or read starts one thread, which blocks in ReadFile and
 * adds what it gets to a shared buffer. WaitForInput and Read then only watch that buffer under
 * its mutex, and Read empties it.
 */
#include "windows/platform/consolereader.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "windows/platform/keyboardinputimp.h"

namespace {

// Counts bytes for the reader thread's buffer but UTF-16 units for a console read.
constexpr DWORD kReadChunk = 4096;

}  // namespace

// What the reader thread has read and not yet handed on.
struct CConsoleReader::Pending {
    std::mutex mutex;
    std::condition_variable changed;
    std::string bytes;
    // May be set while bytes still holds data, so Read hands that on before it reports the end.
    bool ended = false;
};

CConsoleReader::~CConsoleReader()
{
    // Without a thread there is no Pending either, so mPending must not be touched.
    if (!mReader.joinable())
        return;
    bool ended;
    {
        std::lock_guard<std::mutex> lock(mPending->mutex);
        ended = mPending->ended;
    }
    // A reader still blocked in its read keeps the shared state alive.
    if (ended)
        mReader.join();
    else
        mReader.detach();
}

void CConsoleReader::StartReader()
{
    if (mPending)
        return;
    mPending = std::make_shared<Pending>();
    // The handle and the shared pointer are captured by value, not this, because a detached thread
    // can outlive the reader object.
    mReader = std::thread([input = mInput, pending = mPending] {
        char chunk[kReadChunk];
        for (;;) {
            DWORD got = 0;
            const bool ok = ReadFile(input, chunk, sizeof chunk, &got, nullptr) && got > 0;
            // Locked only after the read returns, so a blocked read never holds up the waiting
            // side.
            std::lock_guard<std::mutex> lock(pending->mutex);
            if (ok)
                pending->bytes.append(chunk, got);
            else
                pending->ended = true;  // the end of a file, a closed pipe, or a failure
            pending->changed.notify_all();
            if (!ok)
                return;
        }
    });
}

bool CConsoleReader::IsConsole() const
{
    DWORD mode = 0;
    return GetConsoleMode(mInput, &mode) != 0;
}

bool CConsoleReader::WaitForInput(double seconds)
{
    if (mInput != nullptr && mInput != INVALID_HANDLE_VALUE && !IsConsole()) {
        StartReader();
        std::unique_lock<std::mutex> lock(mPending->mutex);
        // An ended input counts as ready too, so true does not promise bytes: the next Read may
        // return false.
        return mPending->changed.wait_for(lock, std::chrono::duration<double>(seconds > 0 ? seconds : 0),
                                          [&] { return !mPending->bytes.empty() || mPending->ended; });
    }
    // Tests before checking the time, so 0 seconds still looks once. For 0.25 it looks at 0, 0.1,
    // 0.2 and 0.3, then gives up.
    for (double waited = 0;; waited += 0.1) {
        if (CKeyboardInputImp::InputWaiting(mInput))
            return true;
        if (waited >= seconds)
            return false;
        Sleep(100);
    }
}

bool CConsoleReader::Read(std::string& out)
{
    if (mInput == nullptr || mInput == INVALID_HANDLE_VALUE)
        return false;
    if (IsConsole()) {
        std::vector<wchar_t> wide(kReadChunk);
        DWORD got = 0;
        if (!ReadConsoleW(mInput, wide.data(), kReadChunk, &got, nullptr) || got == 0)
            return false;
        // Ctrl+Z at the start of a line is the console's end of input.
        if (wide[0] == 0x1A)
            return false;
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(got), nullptr, 0, nullptr,
                                              nullptr);
        std::string text(static_cast<size_t>(bytes), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(got), text.data(), bytes, nullptr, nullptr);
        // Only the '\r' of a pair is dropped: "ab\r\n" becomes "ab\n", while a '\r' before another
        // character stays.
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                continue;
            out += text[i];
        }
        return true;
    }
    StartReader();
    std::unique_lock<std::mutex> lock(mPending->mutex);
    mPending->changed.wait(lock, [&] { return !mPending->bytes.empty() || mPending->ended; });
    if (mPending->bytes.empty())
        return false;
    out += mPending->bytes;
    mPending->bytes.clear();
    return true;
}

CConsoleReader::EchoOff::EchoOff(const CConsoleReader& reader) : mInput(reader.mInput)
{
    // GetConsoleMode fails for a pipe or file, which leaves mActive false, so the destructor
    // restores a mode only where one was saved and changed.
    if (GetConsoleMode(mInput, &mSaved))
        mActive = SetConsoleMode(mInput, mSaved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

CConsoleReader::EchoOff::~EchoOff()
{
    if (mActive)
        SetConsoleMode(mInput, mSaved);
}
