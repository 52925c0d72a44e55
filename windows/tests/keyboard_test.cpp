// The console keyboard test and the console reader with standard input from
// a pipe and a file.

#include <gtest/gtest.h>

#include <string>

#include "windows/platform/consolereader.h"
#include "windows/platform/keyboardinputimp.h"
#include "windows/platform/win32.h"

namespace {

// Standard input replaced for one test.
class ScopedInput {
public:
    // mFormer is filled by the initializer, before the body puts the new handle in place. The
    // class never closes the handle it is given; that stays with the test.
    explicit ScopedInput(HANDLE input) : mFormer(GetStdHandle(STD_INPUT_HANDLE)) { SetStdHandle(STD_INPUT_HANDLE, input); }
    ~ScopedInput() { SetStdHandle(STD_INPUT_HANDLE, mFormer); }
    ScopedInput(const ScopedInput&) = delete;
    ScopedInput& operator=(const ScopedInput&) = delete;

private:
    HANDLE mFormer;
};

TEST(WindowsKeyboard, PipeInputWaitsWhenALineOrItsEndIsThere)
{
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
    ScopedInput input(reader);
    CKeyboardInputImp keyboard;
    EXPECT_FALSE(keyboard.IsInteractive());

    const DWORD before = GetTickCount();
    // The pipe is empty but its writer is still open, so there is neither data nor an end to
    // report and the wait has to run out.
    EXPECT_FALSE(keyboard.WaitForKeyPressed(0.2f));
    // The bound sits below the 200 ms asked for because GetTickCount advances in steps of some 10
    // to 16 ms.
    EXPECT_GE(GetTickCount() - before, 150u);

    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, "S word\n", 7, &written, nullptr));
    EXPECT_TRUE(keyboard.WaitForKeyPressed(0.1f));
    // This is the free function, not the member; it has to agree while the line is still unread.
    EXPECT_TRUE(WaitForKeyPressed(0.1f));
    // The peek takes nothing: the line is still there to read.
    char line[16] = {};
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(reader, line, sizeof line, &got, nullptr));
    EXPECT_EQ(std::string(line, got), "S word\n");
    EXPECT_FALSE(keyboard.WaitForKeyPressed(0.1f));

    // The end of the input waits too, so the reader sees it and stops.
    CloseHandle(writer);
    // Closing the only write handle turns the same empty pipe from "nothing yet" into "ended",
    // which counts as input.
    EXPECT_TRUE(keyboard.WaitForKeyPressed(0.1f));
    CloseHandle(reader);
}

TEST(WindowsKeyboard, FileInputNeverBlocks)
{
    char folder[MAX_PATH];
    GetTempPathA(MAX_PATH, folder);
    const std::string path = std::string(folder) + "wimbrel-keyboard-" + std::to_string(GetCurrentProcessId());
    // CREATE_ALWAYS leaves the file empty, so its end is reached at once, and the delete flag
    // removes it when the handle closes.
    const HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ScopedInput input(file);
    CKeyboardInputImp keyboard;
    EXPECT_FALSE(keyboard.IsInteractive());
    EXPECT_TRUE(keyboard.WaitForKeyPressed(5.0f));
    CloseHandle(file);
}

}  // namespace

namespace {

TEST(WindowsConsoleReader, PipeBytesArriveAsTheyAreAndTheEndIsSeen)
{
    HANDLE reader = nullptr, writer = nullptr;
    ASSERT_TRUE(CreatePipe(&reader, &writer, nullptr, 0));
    // The reader gets its handle directly, so standard input needs no replacing here.
    CConsoleReader input(reader);
    EXPECT_FALSE(input.IsConsole());
    EXPECT_FALSE(input.WaitForInput(0.2));

    // The bytes c3 a9 are one UTF-8 letter; a code page conversion or a line ending translation
    // would change the text.
    const std::string text = "S caf\xc3\xa9\nQ\n";
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(writer, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    EXPECT_TRUE(input.WaitForInput(1.0));
    std::string got;
    ASSERT_TRUE(input.Read(got));
    EXPECT_EQ(got, text);
    {
        // Echo is a console mode, which a pipe lacks, so the guard has nothing to switch off.
        CConsoleReader::EchoOff quiet(input);
        EXPECT_FALSE(quiet.Active());
    }
    CloseHandle(writer);
    EXPECT_TRUE(input.WaitForInput(1.0));
    EXPECT_FALSE(input.Read(got));
    // The failed read leaves the string alone: it still holds what the first read put there.
    EXPECT_EQ(got, text);
    CloseHandle(reader);
}

}  // namespace
