// test-labels: tsan
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "foundation/log/logfile.h"
#include "support/file_test_support.h"

namespace {

// Group 1 is the message without its stamp. The dot does not match a newline, so a line has to be
// passed without its ending.
const std::regex kTimedLine(R"(\d{4}/\d\d/\d\d, \d\d:\d\d:\d\d [+-]\d{4}: (.*))");

// getline drops the line ends and adds no empty element for a final newline, so back() is the last
// line logged. Empty text gives an empty vector.
std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// The bytes depend on their position, so a kept tail can be told from a kept head:
// Pattern(250).substr(150) starts with 'u' (150 % 26 = 20), the whole pattern with 'a'.
std::string Pattern(size_t size)
{
    std::string s;
    for (size_t i = 0; i < size; ++i)
        s += static_cast<char>('a' + i % 26);
    return s;
}

TEST(LogFile, SizeLimitOnOpen)
{
    ScratchFolder scratch;
    struct Case {
        size_t existing;  // bytes already there (0: no file)
        // A negative limit keeps the whole file, 0 empties it, and a positive one keeps at most
        // that many bytes, counted from the end.
        long long limit;
        std::string kept;
    } cases[] = {
        {10, 0, ""},
        {250, 100, Pattern(250).substr(150)},
        {100, 100, Pattern(100)},
        {60, 100, Pattern(60)},
        {250, -1, Pattern(250)},
        {0, 100, ""},
        {0, 0, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        // Each case gets a path of its own, which the count of files at the end relies on.
        const std::string path = scratch / ("log" + std::to_string(n++));
        if (c.existing)
            WriteBytes(path, Pattern(c.existing));
        CLogFile log;
        log.OpenLogFile(CFileSpec(path, false), c.limit);
        ASSERT_TRUE(log.IsOpen());
        // Read before anything is logged: the cut belongs to opening, not to the first write.
        EXPECT_EQ(ReadBytes(path), c.kept) << c.existing << "/" << c.limit;
        log.Log("line %d\n", 1);
        // The log is still open here, so a line has to reach the file without a close.
        EXPECT_EQ(ReadBytes(path), c.kept + "line 1\n");
    }
    // Only the log itself is left: no copies behind.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.Path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, std::size(cases));
}

TEST(LogFile, TrimmedLogGoesOnWithWellFormedLines)
{
    ScratchFolder scratch;
    const std::string path = scratch / "Wimbrel.log";
    {
        // The inner scope ends this log before its file is read and opened again with a limit.
        CLogFile log;
        log.OpenLogFile(CFileSpec(path, false), 0);
        for (int i = 0; i < 200; ++i)
            log.TimedLog("entry %d\n", i);
    }
    const std::string before = ReadBytes(path);
    // The 200 entries make 7490 bytes: a stamp of 28 each, plus messages of 8, 9 or 10. The limit
    // of 1000 therefore really cuts.
    ASSERT_GT(before.size(), 1000u);

    CLogFile log;
    log.OpenLogFile(CFileSpec(path, false), 1000);
    // The cut counts bytes, not lines. The last entries take 38 bytes each, so 1000 bytes hold 26
    // whole lines after the 12-byte tail of entry 173.
    EXPECT_EQ(ReadBytes(path), before.substr(before.size() - 1000));
    log.TimedLog("after %s\n", "trim");
    const std::vector<std::string> lines = Lines(ReadBytes(path));
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines.back(), match, kTimedLine)) << lines.back();
    EXPECT_EQ(match[1], "after trim");
    // Every line but the first, which the byte cut may split, is whole.
    for (size_t i = 1; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], kTimedLine)) << lines[i];
}

// The zone is given in seconds east of UTC and printed as hours and minutes: 45900 = 12 x 3600 +
// 45 x 60 gives +1245. At -1800 the hours are zero, yet the minus sign must stay.
TEST(LogFile, TimeStampPrefix)
{
    struct tm t = {};
    t.tm_year = 2009 - 1900;
    // Months count from 0 in struct tm, so 2 is printed as 03.
    t.tm_mon = 2;
    t.tm_mday = 14;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 7;
    struct Case {
        long zone;
        const char* prefix;
    } cases[] = {
        {3600, "2009/03/14, 09:05:07 +0100: "},    {0, "2009/03/14, 09:05:07 +0000: "},
        {-19800, "2009/03/14, 09:05:07 -0530: "}, {19800, "2009/03/14, 09:05:07 +0530: "},
        {-1800, "2009/03/14, 09:05:07 -0030: "},  {45900, "2009/03/14, 09:05:07 +1245: "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CLogFile::FormatTimeStamp(t, c.zone), c.prefix) << c.zone;
}

TEST(LogFile, TimedLogUsesTheLocalZone)
{
    ScratchFolder scratch;
    // POSIX TZ strings count the offset westward, opposite to the printed sign: "<-0530>5:30" lies
    // five and a half hours behind UTC and is logged as -0530.
    struct Case {
        const char* tz;
        const char* offset;
    } cases[] = {{"UTC0", "+0000"}, {"<-0530>5:30", "-0530"}, {"<+0100>-1", "+0100"}};
    for (const Case& c : cases) {
        ScopedEnv tz("TZ", c.tz);
        // The C library takes up the changed variable here, before the log formats local time.
        tzset();
        const std::string path = scratch / c.offset;
        CLogFile log;
        log.OpenLogFile(CFileSpec(path, false), 0);
        log.TimedLog("x\n");
        const std::string line = ReadBytes(path);
        // The last character is the newline, which the pattern would not match.
        ASSERT_TRUE(std::regex_match(line.substr(0, line.size() - 1), kTimedLine)) << line;
        // The offset starts at 21: ten characters of date, a comma and a space, eight of time and
        // one more space.
        EXPECT_EQ(line.substr(21, 5), c.offset) << line;
    }
    // This runs after the last ScopedEnv has gone out of scope, so the C library does not go on
    // with the last case's zone.
    tzset();
}

TEST(LogFile, ClosedLogWritesNothing)
{
    ScratchFolder scratch;
    // A log that was never opened has to accept both calls without any file behind it.
    CLogFile never;
    never.Log("nothing %d\n", 1);
    never.TimedLog("nothing\n");

    const std::string path = scratch / "a.log";
    CLogFile log;
    log.OpenLogFile(CFileSpec(path, false), -1);
    log.Log("one\n");
    log.CloseLogFile();
    log.Log("two\n");
    log.TimedLog("three\n");
    EXPECT_EQ(ReadBytes(path), "one\n");

    // A log that cannot be opened stays closed, silently.
    log.OpenLogFile(CFileSpec(scratch / "no/such/folder.log", false), 0);
    EXPECT_FALSE(log.IsOpen());
    log.Log("lost\n");
}

// What stands at a log's path: a new file is owner-only whatever the umask;
// a link (to a file, to nothing) or a FIFO is never opened, followed or
// changed, and the log stays closed without waiting.
TEST(LogFile, OnlyARegularFileIsWrittenAndANewOneIsPrivate)
{
    ScratchFolder scratch;
    {
        // With no umask bits set, the 0600 checked below can only come from the mode the log
        // itself sets. The mask belongs to the whole process, so it is put back right after the
        // open.
        const mode_t mask = umask(0);
        CLogFile log;
        log.OpenLogFile(CFileSpec(scratch / "new.log", false), -1);
        umask(mask);
        log.Log("line\n");
        struct stat st;
        ASSERT_EQ(stat((scratch / "new.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(ReadBytes(scratch / "new.log"), "line\n");
    }
    const std::string victim = scratch / "victim";
    WriteBytes(victim, std::string(100, 'v'));
    ASSERT_EQ(symlink(victim.c_str(), (scratch / "linked.log").c_str()), 0);
    ASSERT_EQ(symlink((scratch / "nothing").c_str(), (scratch / "dangling.log").c_str()), 0);
    // Nobody reads this FIFO, so a plain blocking open for writing would hang the test instead of
    // failing it.
    ASSERT_EQ(mkfifo((scratch / "fifo.log").c_str(), 0600), 0);
    for (const char* name : {"linked.log", "dangling.log", "fifo.log"}) {
        // The limits ask for keeping, emptying and trimming, each of which could reach a link's
        // target in its own way.
        for (const long long limit : {-1LL, 0LL, 10LL}) {
            SCOPED_TRACE(std::string(name) + ", limit " + std::to_string(limit));
            CLogFile log;
            log.OpenLogFile(CFileSpec(scratch / name, false), limit);
            EXPECT_FALSE(log.IsOpen());
            log.Log("written\n");
        }
    }
    // A followed link would show here: limit 0 would empty the file, limit 10 would cut it to ten
    // bytes, and the Log call would add text.
    EXPECT_EQ(ReadBytes(victim), std::string(100, 'v'));
    // Opening with creation through the dangling link would have made this file.
    EXPECT_FALSE(PathExists(scratch / "nothing"));
    struct stat st;
    // lstat looks at the link itself, so a link replaced by a regular file is noticed.
    ASSERT_EQ(lstat((scratch / "linked.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(LogFile, SwitchesFilesAndFindsTheLogsFolder)
{
    ScratchFolder scratch;
    ScopedEnv state("XDG_STATE_HOME", (scratch / "state").c_str());
    CLogFile log;
    // A plain string is a name looked up in the logs folder, here the one XDG_STATE_HOME names,
    // while a CFileSpec is used as the path it holds. The test does not create the state folder
    // itself.
    log.OpenLogFile(std::string("Culler.log"), 0);
    log.Log("first\n");
    // Opening another file without closing first has to move later lines there and leave the first
    // file as it was.
    log.OpenLogFile(CFileSpec(scratch / "other.log", false), 0);
    log.Log("second\n");
    EXPECT_EQ(ReadBytes(scratch / "state/Culler.log"), "first\n");
    EXPECT_EQ(ReadBytes(scratch / "other.log"), "second\n");
    log.mDetailMask = 0x5;
    EXPECT_EQ(log.mDetailMask, 0x5u);
}

TEST(LogFile, LinesOfManyThreadsNeverInterleave)
{
    ScratchFolder scratch;
    const std::string path = scratch / "threads.log";
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    {
        CLogFile log;
        log.OpenLogFile(CFileSpec(path, false), 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The log is shared by reference, but t is copied, since the loop changes it while the
            // threads run.
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) {
                    // Odd lines are timed and even ones plain, so both ways of writing compete for
                    // the same file.
                    if (i % 2)
                        log.TimedLog("thread %d line %d %s\n", t, i, std::string(100, 'x').c_str());
                    else
                        log.Log("thread %d line %d %s\n", t, i, std::string(100, 'y').c_str());
                }
            });
        }
        for (std::thread& thread : threads)
            thread.join();
    }
    const std::vector<std::string> lines = Lines(ReadBytes(path));
    // 8 x 200 = 1600 lines: a lost or split line changes the count.
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    // The hundred letters must all be the same, so a piece of another line inside one breaks the
    // match.
    const std::regex plain(R"(thread \d line \d+ (x{100}|y{100}))");
    for (const std::string& line : lines) {
        std::smatch match;
        const std::string text = std::regex_match(line, match, kTimedLine) ? std::string(match[1]) : line;
        EXPECT_TRUE(std::regex_match(text, plain)) << line;
        seen.insert(text);
    }
    // Thread and line number make each text unique, so equal counts mean that no line was written
    // twice in place of another.
    EXPECT_EQ(seen.size(), lines.size());
}

}  // namespace
