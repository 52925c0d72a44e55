#include "windows/platform/consolereader.h"

#include <vector>

#include "windows/platform/keyboardinputimp.h"

namespace {

constexpr DWORD kReadChunk = 4096;

}  // namespace

bool CConsoleReader::IsConsole() const
{
    DWORD mode = 0;
    return GetConsoleMode(mInput, &mode) != 0;
}

bool CConsoleReader::WaitForInput(double seconds)
{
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
        for (size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                continue;
            out += text[i];
        }
        return true;
    }
    char chunk[kReadChunk];
    DWORD got = 0;
    if (!ReadFile(mInput, chunk, sizeof chunk, &got, nullptr) || got == 0)
        return false;  // the end of a file, a closed pipe, or a failure
    out.append(chunk, got);
    return true;
}

CConsoleReader::EchoOff::EchoOff(const CConsoleReader& reader) : mInput(reader.mInput)
{
    if (GetConsoleMode(mInput, &mSaved))
        mActive = SetConsoleMode(mInput, mSaved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
}

CConsoleReader::EchoOff::~EchoOff()
{
    if (mActive)
        SetConsoleMode(mInput, mSaved);
}
