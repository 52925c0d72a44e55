// Which Win32 errors of the crawler's file calls may pass: a path it cannot
// read for one of them keeps what the index holds of it; for any other (a
// refusal, a missing path) its documents go as before.

#include <gtest/gtest.h>

#include "crawler/crawler.h"
#include "windows/platform/win32.h"

namespace {

TEST(CrawlerErrors, OnlyWin32ErrorsThatMayPassKeepWhatTheIndexHolds)
{
    const struct {
        const char* why;
        long long err;
        bool mayPass;
    } cases[] = {
        {"a device's I/O error", ERROR_IO_DEVICE, true},
        {"a data error (CRC) on the disk", ERROR_CRC, true},
        {"a drive not ready", ERROR_NOT_READY, true},
        {"a device or share no longer there", ERROR_DEV_NOT_EXIST, true},
        {"a network path not found now", ERROR_BAD_NETPATH, true},
        {"no handle left", ERROR_TOO_MANY_OPEN_FILES, true},
        {"a file shared", ERROR_SHARING_VIOLATION, true},
        {"access denied", ERROR_ACCESS_DENIED, false},
        {"a path not found", ERROR_PATH_NOT_FOUND, false},
        {"a file not found", ERROR_FILE_NOT_FOUND, false},
        {"a bad name", ERROR_INVALID_NAME, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ErrorMayPass(c.err), c.mayPass) << c.why;
}

}  // namespace
