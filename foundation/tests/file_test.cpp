/*
 * Runs CFile against real files, mostly in a scratch folder made for each test, and compares the
 * results with what the system itself reports through stat, access or the bytes on disk. Spec
 * turns a path into the spec a CFile works on, and ThrowsFile checks the what and the when of the
 * exception a body throws. Create makes the file but leaves it closed, so the tests call Open
 * before they read or write. Locking and user rights are tried from forked children that report
 * through their exit status, and waiting for changes from a second thread. Tests that need root,
 * /dev/full or extended attributes skip themselves where these are not to be had.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "foundation/platform/file.h"
#include "foundation/platform/filespec.h"
#include "support/devfull.h"
#include "support/file_test_support.h"

namespace {

using namespace std::chrono_literals;

// Byte i has the value i, so the first byte of a copied range tells the offset it came from.
std::string Bytes100()
{
    std::string s;
    for (int i = 0; i < 100; ++i)
        s += static_cast<char>(i);
    return s;
}

// The false takes the path as it is; true would ask for a free, numbered name instead.
CFileSpec Spec(const std::string& path) { return CFileSpec(path, false); }

TEST(File, CreateFailsWhenTheFileExistsAndUsesItsMode)
{
    ScratchFolder scratch;
    CFile file(Spec(scratch / "a"));
    // Owner-only whatever the umask.
    const mode_t mask = umask(0);
    // With a umask of 0 the system takes no rights away, so the 0600 found below must come from
    // Create itself. The umask belongs to the whole process and is put back at once.
    file.Create();
    umask(mask);
    EXPECT_FALSE(file.IsOpen());
    struct stat st;
    ASSERT_EQ(stat((scratch / "a").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A file that exists is not reused, not even by the object that made it.
    EXPECT_TRUE(ThrowsFile([&] { file.Create(); }, 100, 1));

    CFile secret(Spec(scratch / "secret"));
    secret.Create(kPrivateFileMode);
    ASSERT_EQ(stat((scratch / "secret").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(File, OpenErrors)
{
    ScratchFolder scratch;
    // Opening a missing file and creating one in a missing folder share the what of 2; the when
    // tells them apart, 2 for opening and 1 for creating.
    EXPECT_TRUE(ThrowsFile([&] { CFile(Spec(scratch / "missing")).Open(CBasicFile::kReadPrivileges); }, 2, 2));
    EXPECT_TRUE(ThrowsFile([&] { CFile(Spec(scratch / "no/such")).Create(); }, 2, 1));
}

TEST(File, IntegersInBothByteOrders)
{
    ScratchFolder scratch;
    const uint32_t value = 0x01020304;
    const uint16_t shortValue = 0x0A0B;
    const uint64_t longValue = 0x0102030405060708ULL;
    // The expected bytes of one file: a 32-bit, a 16-bit and a 64-bit value one after the other, 4
    // + 2 + 8 = 14 bytes with no padding between them.
    struct Case {
        CFile::Endianness order;
        std::string bytes;
    } cases[] = {
        {CFile::kBigEndian, std::string("\x01\x02\x03\x04\x0A\x0B\x01\x02\x03\x04\x05\x06\x07\x08", 14)},
        {CFile::kLittleEndian, std::string("\x04\x03\x02\x01\x0B\x0A\x08\x07\x06\x05\x04\x03\x02\x01", 14)},
    };
    for (const Case& c : cases) {
        // Each byte order gets a file of its own, since Create refuses an existing one.
        const std::string path = scratch / ("int" + std::to_string(c.order));
        CFile file(Spec(path));
        file.Create();
        file.Open(CBasicFile::kReadWritePrivileges);
        file.SetFileEndianness(c.order);
        // A copy is written, so that a swap done in place would show: v would then hold
        // 0x04030201.
        uint32_t v = value;
        EXPECT_EQ(file.WriteInt32(reinterpret_cast<const char*>(&v)), 4);
        EXPECT_EQ(v, value);  // the caller's value is not changed
        EXPECT_EQ(file.WriteInt16(reinterpret_cast<const char*>(&shortValue)), 2);
        EXPECT_EQ(file.WriteInt64(reinterpret_cast<const char*>(&longValue)), 8);
        file.Close();
        EXPECT_EQ(ReadBytes(path), c.bytes);

        // The byte order is not set again: it belongs to the object and outlasts Close and Open,
        // or the values read back would be swapped.
        file.Open(CBasicFile::kReadPrivileges);
        uint32_t r32 = 0;
        uint16_t r16 = 0;
        uint64_t r64 = 0;
        EXPECT_EQ(file.ReadInt32(reinterpret_cast<char*>(&r32)), 4);
        EXPECT_EQ(file.ReadInt16(reinterpret_cast<char*>(&r16)), 2);
        EXPECT_EQ(file.ReadInt64(reinterpret_cast<char*>(&r64)), 8);
        EXPECT_EQ(r32, value);
        EXPECT_EQ(r16, shortValue);
        EXPECT_EQ(r64, longValue);
        // At the end a read gives fewer bytes.
        EXPECT_EQ(file.ReadInt32(reinterpret_cast<char*>(&r32)), 0);
        file.Close();
    }
}

TEST(File, MultipleIntegers)
{
    ScratchFolder scratch;
    const uint32_t values[3] = {1, 0x01020304, 0xFFFFFFFE};
    for (CFile::Endianness order : {CFile::kBigEndian, CFile::kLittleEndian, CFile::kNativeEndian}) {
        const std::string path = scratch / ("m" + std::to_string(order));
        CFile file(Spec(path));
        file.Create();
        file.Open(CBasicFile::kReadWritePrivileges);
        file.SetFileEndianness(order);
        // Setting the native order is turned at once into the machine's real one, so the getter
        // gives back big or little.
        EXPECT_NE(file.GetFileEndianness(), CFile::kNativeEndian);
        EXPECT_EQ(file.WriteMultipleInt32(reinterpret_cast<const char*>(values), 3), 12);
        // The write left the cursor at 12; without this move the read would start at the end and
        // find nothing.
        file.SetCursorPos(0, basic_binstream::kFromStart);
        uint32_t back[3] = {};
        EXPECT_EQ(file.ReadMultipleInt32(reinterpret_cast<char*>(back), 3), 12);
        EXPECT_EQ(std::memcmp(back, values, sizeof values), 0);
        const std::string bytes = ReadBytes(path);
        // Bytes 4 to 7 hold the second value, 0x01020304. The native case is compared with the
        // little-endian bytes, so the check expects a little-endian machine.
        EXPECT_EQ(bytes.substr(4, 4), order == CFile::kBigEndian ? "\x01\x02\x03\x04" : "\x04\x03\x02\x01");
    }
}

TEST(File, ReadLine)
{
    ScratchFolder scratch;
    // One call of ReadLine. The count includes the line end, which the text does not: "ab" before
    // CR LF gives 4. A file that ends in a line end yields one more, empty line with a count of 0.
    struct Step {
        std::string text;
        CFile::EOLType eol;
        long long consumed;
    };
    struct Case {
        std::string content;
        // The most bytes one call may take from the file, line end included. Twenty characters
        // read with 10 come as two pieces without a line end.
        long long size;
        std::vector<Step> steps;
    } cases[] = {
        {"ab\r\ncd", 10, {{"ab", CFile::kEOLCRLF, 4}, {"cd", CFile::kEOLEndOfFile, 2}}},
        {"ab\ncd\n", 10, {{"ab", CFile::kEOLLF, 3}, {"cd", CFile::kEOLLF, 3}, {"", CFile::kEOLEndOfFile, 0}}},
        {"ab\rcd", 10, {{"ab", CFile::kEOLCR, 3}, {"cd", CFile::kEOLEndOfFile, 2}}},
        {"no end", 10, {{"no end", CFile::kEOLEndOfFile, 6}}},
        {std::string(20, 'x'), 10, {{std::string(10, 'x'), CFile::kEOLNone, 10}, {std::string(10, 'x'), CFile::kEOLNone, 10}}},
        // A CR that ends the buffer reads as a lone CR; the LF is then an empty line.
        {"abc\r\nz", 4, {{"abc", CFile::kEOLCR, 4}, {"", CFile::kEOLLF, 1}, {"z", CFile::kEOLEndOfFile, 1}}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = scratch / std::to_string(n++);
        WriteBytes(path, c.content);
        CFile file(Spec(path));
        file.Open(CBasicFile::kReadPrivileges);
        long long position = 0;
        for (const Step& step : c.steps) {
            // One byte more than the size, for the ending zero. The buffer is filled with '#', so
            // the text compares equal only if ReadLine has written that zero itself.
            std::vector<char> buffer(static_cast<size_t>(c.size) + 1, '#');
            CFile::EOLType eol;
            EXPECT_EQ(file.ReadLine(buffer.data(), c.size, &eol), step.consumed) << c.content;
            EXPECT_EQ(std::string(buffer.data()), step.text) << c.content;
            EXPECT_EQ(eol, step.eol) << c.content;
            position += step.consumed;
            // However far the call read ahead to find the line end, the cursor must stand just
            // behind what it reported. For "ab\ncd\n" that is 3, 6 and 6.
            EXPECT_EQ(file.GetCursorPos(), position) << c.content;
        }
        file.Close();
    }
}

TEST(File, CopyRanges)
{
    ScratchFolder scratch;
    const std::string data = Bytes100();
    WriteBytes(scratch / "src", data);
    ASSERT_EQ(mkdir((scratch / "to").c_str(), 0700), 0);
    CFileSpec to(scratch / "to", false);
    // The offset is skipped at the start and the trailing count left off at the end: 10 and 5 of
    // 100 bytes leave 85. When the two meet or overlap, as 60 + 40 or 90 + 50, the copy is an
    // empty file and no error.
    struct Case {
        long long offset, trailing;
        std::string expected;
    } cases[] = {
        {10, 5, data.substr(10, 85)},
        {0, 0, data},
        {10, 0, data.substr(10)},
        {60, 40, ""},
        {90, 50, ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        CFile source(Spec(scratch / "src"));
        CFileSpec out;
        // Replacing is off, so every round needs a new name. The test does not open the source:
        // CopyTo does so itself and must leave it closed again.
        source.CopyTo(to, "copy" + std::to_string(n++), false, false, &out, c.offset, c.trailing);
        EXPECT_EQ(ReadBytes(out.FullPath8bit()), c.expected) << c.offset << "/" << c.trailing;
        EXPECT_FALSE(source.IsOpen());
    }
}

TEST(File, CopyNamesAndExistingTargets)
{
    ScratchFolder scratch;
    WriteBytes(scratch / "src.txt", "new");
    ASSERT_EQ(mkdir((scratch / "to").c_str(), 0700), 0);
    WriteBytes(scratch / "to/src.txt", "old");
    CFileSpec to(scratch / "to", false);
    // The empty name given to CopyTo below means the source's own name, so the target is
    // to/src.txt.
    CFile source(Spec(scratch / "src.txt"));

    // Without replacing, an existing target fails and stays as it was.
    EXPECT_TRUE(ThrowsFile([&] { source.CopyTo(to, std::string(), false, false); }, 100, 1));
    EXPECT_EQ(ReadBytes(scratch / "to/src.txt"), "old");

    // A unique name is numbered.
    CFileSpec out;
    source.CopyTo(to, std::string(), true, false, &out);
    // The number goes in front of the extension, which keeps the file's type.
    EXPECT_EQ(out.FullPath8bit(), scratch / "to/src.1.txt");
    EXPECT_EQ(ReadBytes(out.FullPath8bit()), "new");

    // Replacing swaps in the complete copy and leaves no temporary behind.
    source.CopyTo(to, std::string(), false, true, &out);
    EXPECT_EQ(ReadBytes(scratch / "to/src.txt"), "new");
    CFile(Spec(scratch / "to/src.1.txt")).Delete();
    CFile(Spec(scratch / "to/src.txt")).Delete();
    // rmdir takes only an empty folder, so with the two known files deleted its success shows that
    // no temporary file is left.
    EXPECT_EQ(rmdir((scratch / "to").c_str()), 0);
}

TEST(File, ShortWritesAreErrors)
{
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no /dev/full";
    // The device refuses each write for lack of space, which gives a full disk without filling
    // one.
    CFile full(Spec("/dev/full"));
    OpenDevFull([&] { full.Open(CBasicFile::kWritePrivileges); });
    const char data[16] = {};
    // A write that cannot be completed throws and does not return a smaller count; the integer
    // form below must do the same.
    EXPECT_TRUE(ThrowsFile([&] { full.Write(data, sizeof data); }, 100, 9));
    EXPECT_TRUE(ThrowsFile([&] { full.WriteInt32(data); }, 100, 9));
}

TEST(File, LargeWritesAndReadsComplete)
{
    ScratchFolder scratch;
    // The 17 bytes over 3 MiB leave a remainder for a loop that works in blocks of a round size.
    // The factor 7 runs through all 256 byte values before it repeats.
    std::string data(3 * 1024 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    CFile file(Spec(scratch / "big"));
    file.Create();
    file.Open(CBasicFile::kReadWritePrivileges);
    EXPECT_EQ(file.Write(data.data(), static_cast<long long>(data.size())), static_cast<long long>(data.size()));
    file.Flush();
    EXPECT_EQ(file.GetLength(), static_cast<long long>(data.size()));
    // Seventeen before the end is exactly 3 MiB, 3145728.
    file.SetCursorPos(-17, basic_binstream::kFromEnd);
    EXPECT_EQ(file.GetCursorPos(), static_cast<long long>(data.size()) - 17);
    file.SetCursorPos(0, basic_binstream::kFromStart);
    // Ten bytes more are asked for than the file has: the read returns what there is and does not
    // throw.
    std::string back(data.size() + 10, '\0');
    EXPECT_EQ(file.Read(back.data(), static_cast<long long>(back.size())), static_cast<long long>(data.size()));
    EXPECT_EQ(back.substr(0, data.size()), data);
    // Shortens the file to its first 10 bytes while it is open.
    file.SetEOF(10);
    EXPECT_EQ(file.GetLength(), 10);
    file.Close();
    EXPECT_EQ(file.GetLength(), 10);  // closed: from the path
}

// The cursor as reads, writes and moves leave it; an open starts it again
// at 0; a move before the start is refused and moves nothing.
TEST(File, TheCursorFollowsReadsWritesAndMoves)
{
    ScratchFolder scratch;
    CFile file(Spec(scratch / "cursor"));
    file.Create();
    file.Open(CBasicFile::kReadWritePrivileges);
    ASSERT_EQ(file.Write("abcdefghij", 10), 10);
    EXPECT_EQ(file.GetCursorPos(), 10);
    // Moves by an offset, asks for some bytes and gives the text and the cursor expected after
    // them. The steps build on each other: the first ends at 5, so -1 from there starts at 4,
    // reads "ef" and ends at 6.
    struct Step {
        long long offset;
        basic_binstream::cursorref_type from;
        long long asked;
        std::string read;
        long long after;
    } steps[] = {
        {2, basic_binstream::kFromStart, 3, "cde", 5},
        {-1, basic_binstream::kFromCurrent, 2, "ef", 6},
        {-3, basic_binstream::kFromEnd, 10, "hij", 10},
        {0, basic_binstream::kFromCurrent, 4, "", 10},
        {0, basic_binstream::kFromStart, 1, "a", 1},
    };
    for (const Step& s : steps) {
        file.SetCursorPos(s.offset, s.from);
        std::string got(static_cast<size_t>(s.asked), '\0');
        // Cut to the count returned, so a short read compares by its real length: ten asked at
        // position 7 give the three bytes "hij".
        got.resize(static_cast<size_t>(file.Read(got.data(), s.asked)));
        EXPECT_EQ(got, s.read) << s.offset << " " << s.from;
        EXPECT_EQ(file.GetCursorPos(), s.after) << s.offset << " " << s.from;
    }
    // A write past the end leaves a gap of zeros.
    file.SetCursorPos(12, basic_binstream::kFromStart);
    ASSERT_EQ(file.Write("Z", 1), 1);
    // The ten bytes written first are followed by two zeros at 10 and 11 and the "Z" at 12.
    EXPECT_EQ(file.GetCursorPos(), 13);
    EXPECT_EQ(file.GetLength(), 13);
    EXPECT_TRUE(ThrowsFile([&] { file.SetCursorPos(-1, basic_binstream::kFromStart); }, 100, 7));
    // From 13, a move by -14 would end at -1. Both refused moves leave the cursor where it was.
    EXPECT_TRUE(ThrowsFile([&] { file.SetCursorPos(-14, basic_binstream::kFromCurrent); }, 100, 7));
    EXPECT_EQ(file.GetCursorPos(), 13);
    file.Close();
    // A closed file has no cursor to report, unlike its length, which can still be had from the
    // path.
    EXPECT_TRUE(ThrowsFile([&] { file.GetCursorPos(); }, 100, 6));
    file.Open(CBasicFile::kReadPrivileges);
    EXPECT_EQ(file.GetCursorPos(), 0);
    std::string all(20, '\0');
    all.resize(static_cast<size_t>(file.Read(all.data(), 20)));
    // The length is given because the text holds zeros, at which a plain literal would end.
    EXPECT_EQ(all, std::string("abcdefghij\0\0Z", 13));
}

// A file without positions (a pipe) reads in order; a cursor set on it is
// refused.
TEST(File, APipeReadsInOrder)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Eleven bytes fit in the pipe's buffer, so the write returns before anything is read.
    ASSERT_EQ(write(ends[1], "hello world", 11), 11);
    // The path under /proc opens the pipe a second time, so CFile gets it by name like any other
    // file and holds its own descriptor.
    CFile file(Spec("/proc/self/fd/" + std::to_string(ends[0])));
    file.Open(CBasicFile::kReadPrivileges);
    char got[6] = {};
    EXPECT_EQ(file.Read(got, 5), 5);
    EXPECT_EQ(std::string(got, 5), "hello");
    // Asks for exactly the six bytes left. The write end is still open, so asking for more could
    // wait for data that does not come.
    EXPECT_EQ(file.Read(got, 6), 6);
    EXPECT_EQ(std::string(got, 6), " world");
    EXPECT_TRUE(ThrowsFile([&] { file.SetCursorPos(0, basic_binstream::kFromStart); }, 100, 7));

    CFile moved(Spec("/proc/self/fd/" + std::to_string(ends[0])));
    moved.Open(CBasicFile::kReadPrivileges);
    ASSERT_EQ(write(ends[1], "more", 4), 4);
    EXPECT_TRUE(ThrowsFile(
        [&] {
            // The refusal may come from the move or from the read after it, so both stand in the
            // checked body.
            moved.SetCursorPos(2, basic_binstream::kFromStart);
            moved.Read(got, 2);
        },
        100, 7));
    close(ends[0]);
    close(ends[1]);
}

TEST(File, ExclusiveOpens)
{
    ScratchFolder scratch;
    WriteBytes(scratch / "locked", "x");
    // Two opens for writing shut each other out, whichever of the two writing modes they use. An
    // open for reading neither keeps a writer out nor is kept out by one.
    struct Case {
        CBasicFile::PrivilegesEnum first, second;
        bool secondFails;
    } cases[] = {
        {CBasicFile::kWritePrivileges, CBasicFile::kWritePrivileges, true},
        {CBasicFile::kReadWritePrivileges, CBasicFile::kReadWritePrivileges, true},
        {CBasicFile::kWritePrivileges, CBasicFile::kReadWritePrivileges, true},
        {CBasicFile::kWritePrivileges, CBasicFile::kReadPrivileges, false},
        {CBasicFile::kReadPrivileges, CBasicFile::kWritePrivileges, false},
    };
    for (const Case& c : cases) {
        CFile one(Spec(scratch / "locked"));
        // Both objects live in one process, so the lock has to hold between two opens of the same
        // process, which the classic fcntl record locks do not do.
        CFile two(Spec(scratch / "locked"));
        one.Open(c.first);
        if (c.secondFails) {
            EXPECT_TRUE(ThrowsFile([&] { two.Open(c.second); }, 5, 2));
            // A refused open leaves the object closed, and the Close at the end of the round is
            // still allowed on it.
            EXPECT_FALSE(two.IsOpen());
        } else {
            two.Open(c.second);
            EXPECT_TRUE(two.IsOpen());
        }
        one.Close();
        two.Close();
    }
    // Released on close: open again.
    CFile again(Spec(scratch / "locked"));
    // Stays open across the fork below: this is the lock the child runs into.
    again.Open(CBasicFile::kWritePrivileges);

    // Another process is kept out as well.
    const pid_t child = fork();
    // The child leaves through _exit on each path, so it neither runs the remaining tests nor the
    // destructors, which would act on the parent's scratch folder. It exits with 0 for the
    // expected refusal, 1 if the open succeeded and 2 for another what.
    if (child == 0) {
        try {
            CFile(Spec(scratch / "locked")).Open(CBasicFile::kWritePrivileges);
            _exit(1);
        } catch (const ContextualException& e) {
            _exit(e.mWhat == 5 ? 0 : 2);
        }
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(File, RenameAndMove)
{
    ScratchFolder scratch;
    WriteBytes(scratch / "a", "A");
    WriteBytes(scratch / "b", "B");
    CFile file(Spec(scratch / "a"));

    // An existing target is kept unless replacing is asked.
    EXPECT_TRUE(ThrowsFile([&] { file.Rename(std::string("b"), false, false); }, 100, 10));
    EXPECT_EQ(ReadBytes(scratch / "b"), "B");
    EXPECT_EQ(ReadBytes(scratch / "a"), "A");

    // Asks for a unique name: "b" is taken and has no extension, so the number goes to the end.
    // The object's own spec follows the file to its new name.
    file.Rename(std::string("b"), true, false);
    EXPECT_EQ(file.GetFileSpec().FullPath8bit(), scratch / "b.1");
    EXPECT_EQ(ReadBytes(scratch / "b.1"), "A");

    file.Rename(std::string("b"), false, true);
    EXPECT_EQ(file.GetFileSpec().FullPath8bit(), scratch / "b");
    EXPECT_EQ(ReadBytes(scratch / "b"), "A");
    EXPECT_FALSE(PathExists(scratch / "b.1"));

    ASSERT_EQ(mkdir((scratch / "sub").c_str(), 0700), 0);
    CFileSpec out;
    // The empty name keeps the present one, so the file arrives as sub/b, and both the returned
    // spec and the object's own show it.
    file.MoveTo(Spec(scratch / "sub"), std::string(), false, false, &out);
    EXPECT_EQ(out.FullPath8bit(), scratch / "sub/b");
    EXPECT_EQ(file.GetFileSpec().FullPath8bit(), scratch / "sub/b");
    EXPECT_EQ(ReadBytes(scratch / "sub/b"), "A");

    // A move that cannot happen leaves the target alone, even when replacing.
    WriteBytes(scratch / "target", "T");
    CFile missing(Spec(scratch / "missing"));
    // The target must not be removed before the move is known to work, or the missing source would
    // cost it.
    EXPECT_TRUE(ThrowsFile([&] { missing.MoveTo(Spec(scratch.Path()), std::string("target"), false, true); }, 2, 10));
    EXPECT_EQ(ReadBytes(scratch / "target"), "T");
    ASSERT_EQ(mkdir((scratch / "full").c_str(), 0700), 0);
    WriteBytes(scratch / "full/x", "x");
    CFile folderOverFolder(Spec(scratch / "sub"));
    // The system does not rename a folder over one that has entries, so the move fails and full/x
    // is still there.
    EXPECT_TRUE(ThrowsFile([&] { folderOverFolder.MoveTo(Spec(scratch.Path()), std::string("full"), false, true); },
                           100, 10));
    EXPECT_EQ(ReadBytes(scratch / "full/x"), "x");
}

TEST(File, ReplaceFile)
{
    ScratchFolder scratch;
    // In all four cases the other name ends up with this file's content. An old file is given this
    // file's former name if it is to be kept, and removed otherwise; with no old file, keepOther
    // changes nothing.
    struct Case {
        bool otherExists;
        bool keepOther;
    } cases[] = {{true, true}, {true, false}, {false, false}, {false, true}};
    for (const Case& c : cases) {
        const std::string own = scratch / "own", other = scratch / "other";
        WriteBytes(own, "mine");
        if (c.otherExists)
            WriteBytes(other, "theirs");
        CFile file(Spec(own));
        file.ReplaceFile(Spec(other), c.keepOther);
        EXPECT_EQ(ReadBytes(other), "mine");
        // The object follows its content to the new name and no longer stands for "own".
        EXPECT_EQ(file.GetFileSpec().FullPath8bit(), other);
        if (c.otherExists && c.keepOther)
            EXPECT_EQ(ReadBytes(own), "theirs");
        else
            EXPECT_FALSE(PathExists(own));
        // Removes both names, so that the folder check below sees only leftovers and the next
        // round starts empty. Where a name does not exist, unlink fails and that is ignored.
        unlink(own.c_str());
        unlink(other.c_str());
        // Nothing else is left behind.
        std::error_code ignored;
        EXPECT_TRUE(std::filesystem::is_empty(scratch.Path(), ignored));
    }
}

// A folder its user may write but not read cannot be opened to be synced:
// the file is replaced all the same and no failure is reported.
TEST(File, ReplaceFileInAFolderItsUserCannotRead)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "acting as another user needs root";
    constexpr uid_t kNobody = 65534;
    constexpr gid_t kNoGroup = 65534;
    ScratchFolder scratch;
    // Lets the other user pass through the scratch folder to the one inside it, without listing
    // it.
    ASSERT_EQ(chmod(scratch.Path().c_str(), 0711), 0);
    const std::string folder = scratch / "unreadable";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), kNobody, kNoGroup), 0);
    // Write and search rights but no read right: entries can be made, renamed and removed, yet the
    // folder cannot be opened for reading.
    ASSERT_EQ(chmod(folder.c_str(), 0300), 0);
    for (const bool keepOther : {false, true}) {
        const std::string own = folder + "/own", other = folder + "/other";
        // The change of user happens in a child, because a process that has given up root this way
        // cannot take it back, and the parent needs it for the next round.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The order counts: the groups must be changed while the process is still root, so
            // setuid comes last.
            if (setgroups(0, nullptr) != 0 || setgid(kNoGroup) != 0 || setuid(kNobody) != 0)
                _exit(10);
            // The child writes both files itself, so they belong to the user who then replaces
            // them. Exit status 10 means the change of user failed, 11 that a file could not be
            // written, 1 that ReplaceFile threw.
            for (const auto& [path, text] : {std::pair{own, "mine"}, std::pair{other, "theirs"}}) {
                const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (fd < 0 || write(fd, text, strlen(text)) != static_cast<ssize_t>(strlen(text)) || close(fd) != 0)
                    _exit(11);
            }
            try {
                CFile(Spec(own)).ReplaceFile(Spec(other), keepOther);
            } catch (...) {
                _exit(1);
            }
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "keepOther " << keepOther;
        EXPECT_EQ(ReadBytes(other), "mine");
        // The other file exists in each round, so the former name is still taken exactly when that
        // file was to be kept.
        EXPECT_EQ(PathExists(own), keepOther);
        unlink(own.c_str());
        unlink(other.c_str());
    }
}

TEST(File, ReplacedSettingsFileNeverGoesMissing)
{
    ScratchFolder scratch;
    const std::string settings = scratch / "settings.xml";
    WriteBytes(settings, "<settings version=\"0\"/>");
    std::atomic<bool> done{false};
    std::atomic<int> missing{0};
    std::atomic<int> checks{0};
    // Looks up the name without pause while the main thread replaces the file 300 times. A
    // replacement that removed the old file first would leave gaps that show up as misses.
    std::thread checker([&] {
        while (!done) {
            if (access(settings.c_str(), F_OK) != 0)
                ++missing;
            ++checks;
        }
    });
    for (int i = 1; i <= 300; ++i) {
        // The temporary file lies in the same folder as the settings, as a rename cannot cross
        // file systems.
        CFileSpec temp(CFileSpec(scratch.Path(), false), "settings.temp", true);
        WriteBytes(temp.FullPath8bit(), "<settings version=\"" + std::to_string(i) + "\"/>");
        // Even rounds keep the old file and odd ones do not, so both ways of replacing run under
        // the checker.
        CFile(temp).ReplaceFile(Spec(settings), i % 2 == 0);
        // After an even round the temporary name holds the old settings, which go here. After an
        // odd one it no longer exists, hence the form that reports no error.
        CFile(temp).DeleteOrTrashWithoutError();
    }
    // Must come before join, since the checker loops until it sees this.
    done = true;
    checker.join();
    EXPECT_EQ(missing.load(), 0);
    // No misses would mean nothing if the checker had not looked at all.
    EXPECT_GT(checks.load(), 0);
    EXPECT_EQ(ReadBytes(settings), "<settings version=\"300\"/>");
}

TEST(File, ExtendedAttributes)
{
    ScratchFolder scratch;
    WriteBytes(scratch / "f", "x");
    // Tries whether the file system takes user attributes at all. The probe is removed again, or
    // it would turn up in the list below.
    if (setxattr((scratch / "f").c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "no user extended attributes here";
    removexattr((scratch / "f").c_str(), "user.probe");

    CFile file(Spec(scratch / "f"));
    // A zero in the middle and a byte above 127: values are plain bytes, so the length is given.
    const std::string binary("a\0b\xFF", 4);
    file.SetExtendedAttribute("com.example.tag", binary);
    file.SetExtendedAttribute("empty", "");
    std::string value;
    EXPECT_TRUE(file.GetExtendedAttribute("com.example.tag", value));
    EXPECT_EQ(value, binary);
    EXPECT_TRUE(file.GetExtendedAttribute("empty", value));
    // An attribute with an empty value is there and returns true; one that does not exist returns
    // false.
    EXPECT_EQ(value, "");
    EXPECT_FALSE(file.GetExtendedAttribute("absent", value));
    char raw[8];
    // On disk the name carries the "user." prefix that Linux asks for. The object adds it when
    // writing and leaves it out of its list.
    EXPECT_EQ(getxattr((scratch / "f").c_str(), "user.com.example.tag", raw, sizeof raw), 4);

    std::vector<std::string> names;
    EXPECT_TRUE(file.GetExtendedAttributeList(names));
    // The system promises no order for the names, so they are sorted before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"com.example.tag", "empty"}));
    file.ClearExtendedAttribute("com.example.tag");
    EXPECT_FALSE(file.GetExtendedAttribute("com.example.tag", value));

    CFile missing(Spec(scratch / "missing"));
    missing.SetExtendedAttribute("a", "b");  // silent
    // The list still holds two names from above; a failed call must empty it as well as return
    // false.
    EXPECT_FALSE(missing.GetExtendedAttributeList(names));
    EXPECT_TRUE(names.empty());
}

TEST(File, DeleteFilesFoldersAndLinks)
{
    ScratchFolder scratch;
    WriteBytes(scratch / "f", "x");
    ASSERT_EQ(mkdir((scratch / "d").c_str(), 0700), 0);
    ASSERT_EQ(symlink("d", (scratch / "dlink").c_str()), 0);
    // The link itself is removed, not the folder it points to.
    CFile(Spec(scratch / "dlink")).Delete();
    EXPECT_FALSE(PathExists(scratch / "dlink"));
    EXPECT_TRUE(PathExists(scratch / "d"));
    // Delete takes an empty folder as well as a file.
    CFile(Spec(scratch / "d")).Delete();
    CFileSpec(scratch / "f", false).Delete();
    EXPECT_FALSE(PathExists(scratch / "d"));
    EXPECT_FALSE(PathExists(scratch / "f"));
    EXPECT_TRUE(ThrowsFile([&] { CFile(Spec(scratch / "f")).Delete(); }, 2, 5));
    // The file is already gone; this form swallows the error that Delete reports in the line
    // above.
    CFileSpec(scratch / "f", false).DeleteOrTrashWithoutError();
    EXPECT_TRUE(ThrowsFile([&] { CFile(Spec(scratch / "f")).MakeAlias(Spec(scratch / "g")); }, 100, 12));
}

// Runs change until the waiter is done, so a change made before the watch
// was set up is not the only one.
template <class Change>
bool WaitsFor(CFile& watched, Change change)
{
    std::atomic<bool> woke{false};
    // Written before woke and read only after join, so it needs no atomic of its own.
    bool result = false;
    std::thread waiter([&] {
        result = watched.WaitForModification();
        woke = true;
    });
    // Ends the loop if no change is noticed; the call then returns false and the test fails where
    // it would otherwise hang.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int round = 0;
    while (!woke && std::chrono::steady_clock::now() < deadline) {
        // The rounds count from 0, which lets a body start its real change later or use new names
        // each time.
        change(round++);
        std::this_thread::sleep_for(20ms);
    }
    if (!woke) {
        waiter.detach();
        return false;
    }
    waiter.join();
    return result;
}

TEST(File, WaitForModification)
{
    ScratchFolder scratch;
    const std::string path = scratch / "settings";
    WriteBytes(path, "v0");
    CFile watched(Spec(path));
    watched.Open(CBasicFile::kReadPrivileges);

    // Other files of the folder do not count; a write does.
    EXPECT_TRUE(WaitsFor(watched, [&](int round) {
        WriteBytes(scratch / "other", "x");
        // Rounds 0 to 3 touch only the other file; from round 4 on the watched one grows as well.
        if (round > 3) {
            FILE* f = fopen(path.c_str(), "a");
            fputs("+", f);
            fclose(f);
        }
    }));
    EXPECT_TRUE(watched.IsOpen());

    // Replaced by rename: the object reads the new file afterwards.
    EXPECT_TRUE(WaitsFor(watched, [&](int round) {
        // Each round renames a new file over the path, so the name then stands for another file
        // than the one opened before.
        const std::string temp = scratch / ("temp" + std::to_string(round));
        WriteBytes(temp, "v1");
        ASSERT_EQ(rename(temp.c_str(), path.c_str()), 0);
    }));
    ASSERT_TRUE(watched.IsOpen());
    // The first file began with "v0". Two bytes reading "v1" show that the object has gone over to
    // the file now at the path.
    watched.SetCursorPos(0, basic_binstream::kFromStart);
    char buffer[8] = {};
    EXPECT_EQ(watched.Read(buffer, 8), 2);
    EXPECT_EQ(std::string(buffer), "v1");

    watched.Close();
    // With no open file the call returns false at once and does not wait.
    EXPECT_FALSE(watched.WaitForModification());
}

TEST(File, CopiesOfTheObject)
{
    ScratchFolder scratch;
    WriteBytes(scratch / "f", "x");
    CFile a(Spec(scratch / "f"));
    a.SetFileEndianness(CFile::kBigEndian);
    a.Open(CBasicFile::kWritePrivileges);
    // A copy takes the spec and the byte order but not the open descriptor, so it starts closed
    // while the original stays open for writing.
    CFile b(a);
    EXPECT_FALSE(b.IsOpen());
    EXPECT_EQ(b.GetFileEndianness(), CFile::kBigEndian);
    EXPECT_TRUE(b.GetFileSpec() == a.GetFileSpec());
    CFile c(Spec(scratch / "other"));
    // Assignment replaces the spec too, so c now stands for "f" and no longer for "other".
    c = a;
    EXPECT_EQ(c.GetFileSpec().FullPath8bit(), scratch / "f");
}

}  // namespace
