// File paths (CFileSpec), standard containers, files, folders and the folder
// iterator on Windows.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/membinstream.h"
#include "foundation/log/logfile.h"
#include "foundation/platform/file.h"
#include "foundation/platform/filespeciterator.h"
#include "foundation/platform/folder.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/tests/support/throws_file.h"
#include "windows/platform/filespecimp.h"
#include "windows/platform/win32.h"
#include "windows/tests/support/scoped_zone.h"

#include <shlobj.h>

namespace {

ustring U(const std::string& text) { return DecodePathUTF8(text); }
std::string S(const ustring& text) { return EncodePathUTF8(text); }

std::string CurrentFolder()
{
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH + 1, buffer);
    return S(FromWide(buffer, length));
}

std::string PathOf(const CFileSpec& spec) { return spec.FullPath8bit(); }

// A scratch folder in the temporary folder, removed with its contents.
class Scratch {
public:
    Scratch() : mSpec(CBasicFileSpec::kStdTemporary, std::string("wimbrel-files"), true)
    {
        CFolder(mSpec).Create();
    }
    ~Scratch()
    {
        try {
            CFolder(mSpec).Delete(true, true);
        } catch (...) {
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const CFileSpec& Spec() const { return mSpec; }
    CFileSpec Item(const std::string& name) const { return CFileSpec(mSpec, name, false); }

    CFileSpec Write(const std::string& name, const std::string& bytes) const
    {
        const CFileSpec spec = Item(name);
        CFile file(spec);
        if (!spec.Exist())
            file.Create();
        file.Open(CBasicFile::kReadWritePrivileges);
        file.SetEOF(0);
        file.Write(bytes.data(), static_cast<long long>(bytes.size()));
        file.Close();
        return spec;
    }

private:
    CFileSpec mSpec;
};

std::string ReadAll(const CFileSpec& spec)
{
    CFile file(spec);
    file.Open(CBasicFile::kReadPrivileges);
    std::string bytes(static_cast<size_t>(file.GetLength()), '\0');
    bytes.resize(static_cast<size_t>(file.Read(bytes.data(), static_cast<long long>(bytes.size()))));
    file.Close();
    return bytes;
}

TEST(WindowsFileSpec, SetUpMakesOneWholePathWithBackslashes)
{
    const std::string here = CurrentFolder();
    const std::string hereSlash = here.back() == '\\' ? here : here + "\\";
    struct Case {
        const char* given;
        std::string expected;
    } cases[] = {
        {"C:\\dir\\", "C:\\dir"},
        {"C:\\", "C:\\"},
        {"\\", "\\"},
        {"file.txt", hereSlash + "file.txt"},
        {"", hereSlash},
        {"C:/Index/sub", "C:\\Index\\sub"},
        {"sub\\file.txt", hereSlash + "sub\\file.txt"},
        {"\\\\srv\\share\\", "\\\\srv\\share"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PathOf(CFileSpec(std::string(c.given), false)), c.expected) << c.given;
}

TEST(WindowsFileSpec, ContainerVolumeNameAndExtendedForm)
{
    struct Case {
        const char* path;
        bool hasContainer;
        const char* container;
        const char* volume;
        const char* name;
    } cases[] = {
        {"C:\\dir", true, "C:\\", "C:\\", "dir"},
        {"C:\\dir\\f.txt", true, "C:\\dir", "C:\\", "f.txt"},
        {"C:\\", false, "", "C:\\", ""},
        {"D:\\x\\y", true, "D:\\x", "D:\\", "y"},
        {"\\\\srv\\share\\x", true, "\\\\srv\\share", "\\\\srv", "x"},
    };
    for (const Case& c : cases) {
        const CFileSpec spec(std::string(c.path), false);
        CFileSpec container(std::string("C:\\unchanged"), false);
        EXPECT_EQ(spec.GetContainer(&container), c.hasContainer) << c.path;
        EXPECT_EQ(PathOf(container), c.hasContainer ? std::string(c.container) : "C:\\unchanged") << c.path;
        CFileSpec volume;
        spec.GetVolume(&volume);
        EXPECT_EQ(PathOf(volume), c.volume) << c.path;
        EXPECT_EQ(spec.FileName8bit(), c.name) << c.path;
    }
    struct Form {
        const char* path;
        const char* extended;
    } forms[] = {{"C:\\a", "\\\\?\\C:\\a"}, {"\\\\srv\\share", "\\\\?\\UNC\\srv\\share"}};
    for (const Form& f : forms) {
        ustring path = U(f.path);
        GetExtendedLengthPath(path);
        EXPECT_EQ(S(path), f.extended);
    }
}

TEST(WindowsFileSpec, EqualityIgnoresLetterCase)
{
    EXPECT_TRUE(CFileSpec(std::string("C:\\A\\Report.TXT"), false) == CFileSpec(std::string("c:\\a\\report.txt"), false));
    EXPECT_TRUE(CFileSpec(std::string("C:/a"), false) == CFileSpec(std::string("C:\\a"), false));
    EXPECT_FALSE(CFileSpec(std::string("C:\\a"), false) == CFileSpec(std::string("C:\\ab"), false));
}

TEST(WindowsFileSpec, FreeNamesAreNumberedBeforeTheLastFullStop)
{
    Scratch scratch;
    scratch.Write("report.txt", "1");
    const CFileSpec first(scratch.Spec(), std::string("report.txt"), true);
    EXPECT_EQ(first.FileName8bit(), "report.1.txt");
    scratch.Write("report.1.txt", "2");
    EXPECT_EQ(CFileSpec(scratch.Spec(), std::string("report.txt"), true).FileName8bit(), "report.2.txt");
    scratch.Write("README", "3");
    EXPECT_EQ(CFileSpec(scratch.Spec(), std::string("README"), true).FileName8bit(), "README.1");
    EXPECT_EQ(CFileSpec(scratch.Spec(), std::string("free.txt"), true).FileName8bit(), "free.txt");
    // The path constructor with makeUnique numbers too.
    EXPECT_EQ(CFileSpec(PathOf(scratch.Spec()) + "\\README", true).FileName8bit(), "README.1");
}

TEST(WindowsFileSpec, NamesAreMadeValidAndLengthIsBounded)
{
    const CFileSpec folder(std::string("C:\\folder"), false);
    EXPECT_EQ(CFileSpec(folder, std::string("a:b?c"), false).FileName8bit(), "a_b_c");
    EXPECT_EQ(CFileSpec(folder, std::string(".."), false).FileName8bit(), "__");
    EXPECT_EQ(CFileSpec(folder, std::string("x*y\"z<>|"), false).FileName8bit(), "x_y_z___");
    const CFileSpec deep(std::string("C:\\") + std::string(247, 'd'), false);
    ASSERT_EQ(PathOf(deep).size(), 250u);
    EXPECT_TRUE(ThrowsFile([&] { CFileSpec(deep, std::string(10, 'n'), false); }, kFileWhatOther, kFileWhenCreate));
    EXPECT_NO_THROW(CFileSpec(deep, std::string(9, 'n'), false));
}

TEST(WindowsFileSpec, StatusOfMissingItemsRootsAndDrives)
{
    Scratch scratch;
    const CFileSpec missing = scratch.Item("missing");
    EXPECT_FALSE(missing.Exist());
    EXPECT_TRUE(ThrowsFile([&] { missing.IsFolder(); }, kFileWhatNotFound, kFileWhenStatus));
    EXPECT_TRUE(ThrowsFile([&] { missing.GetFileSize(); }, kFileWhatOther, kFileWhenStatus));
    EXPECT_FALSE(CFileSpec().Exist());
    EXPECT_TRUE(CFileSpec(std::string("C:\\"), false).Exist());
    EXPECT_TRUE(CFileSpec(std::string("C:\\"), false).IsVisible());
    EXPECT_TRUE(scratch.Spec().IsFolder());
    EXPECT_FALSE(scratch.Spec().IsRealFile());

    const CFileSpec hidden = scratch.Write("hidden.txt", "abc");
    EXPECT_TRUE(hidden.IsVisible());
    ASSERT_TRUE(SetFileAttributesW(ExtendedPath(*hidden.GetImp()).c_str(), FILE_ATTRIBUTE_HIDDEN));
    EXPECT_FALSE(hidden.IsVisible());
    EXPECT_EQ(hidden.GetFileSize(), 3);
    EXPECT_GT(hidden.GetAvailableDiskSpace(), 0);

    // A drive root shows its label and letter, or the letter alone.
    for (const char* root : {"C:\\", "Z:\\"}) {
        wchar_t label[MAX_PATH + 1] = {};
        const std::wstring wide = ToWide(U(root));
        const bool named = GetVolumeInformationW(wide.c_str(), label, MAX_PATH + 1, nullptr, nullptr, nullptr,
                                                 nullptr, 0) &&
                           label[0];
        const std::string letters = std::string(root, 2);
        std::string shown;
        CFileSpec(std::string(root), false).GetDisplayFileName(&shown);
        EXPECT_EQ(shown, named ? S(FromWide(label, wcslen(label))) + " (" + letters + ")" : letters);
    }
    std::string shown;
    CFileSpec(std::string("C:\\dir\\f.txt"), false).GetDisplayFileName(&shown);
    EXPECT_EQ(shown, "f.txt");
}

TEST(WindowsFileSpec, DatesAreTheFileTimesInUTCWhateverTheZone)
{
    ScopedZone zone("CET-1CEST");
    Scratch scratch;
    const CFileSpec spec = scratch.Write("dated.txt", "x");
    // 2024-07-01 12:00:00 UTC.
    constexpr long kWhen = 1719835200;
    const unsigned long long ticks = static_cast<unsigned long long>(kWhen) * 10000000ULL + 116444736000000000ULL;
    FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    const HANDLE handle = CreateFileW(ExtendedPath(*spec.GetImp()).c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetFileTime(handle, &time, &time, &time));
    CloseHandle(handle);
    EXPECT_EQ(spec.GetFileModifDateUTC(), kWhen);
    EXPECT_EQ(spec.GetFileAttributesModifDateUTC(), kWhen);
    EXPECT_EQ(spec.GetFileCreationDateUTC(), kWhen);
}

TEST(WindowsFileSpec, StreamsRelativeToABase)
{
    const CFileSpec base(std::string("C:\\idx"), false);
    struct Case {
        const char* path;
        const char* stored;
    } cases[] = {{"C:\\idx\\a\\b", "a\\b"}, {"C:\\other", "C:\\other"}, {"C:\\idx", "C:\\idx"}, {"D:\\", "D:\\"}};
    for (const Case& c : cases) {
        CFileSpec spec(std::string(c.path), false);
        membinstream stream;
        spec.GetBasicImp()->WriteToStream(stream, base);
        stream.SetCursorPos(0, basic_binstream::kFromStart);
        ustring stored;
        stream >> stored;
        EXPECT_EQ(S(stored), c.stored);
        stream.SetCursorPos(0, basic_binstream::kFromStart);
        CFileSpec back;
        back.GetBasicImp()->ReadFromStream(stream, base);
        EXPECT_EQ(PathOf(back), c.path);
    }
}

TEST(WindowsStandardContainers, FoldersOfTheSystem)
{
    auto folderOf = [](CBasicFileSpec::StdContainerEnum container, const char* name) {
        return PathOf(CFileSpec(container, std::string(name), false));
    };
    wchar_t buffer[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    std::string temporary = S(FromWide(buffer, length));
    temporary.pop_back();  // its trailing backslash
    EXPECT_EQ(folderOf(CBasicFileSpec::kStdTemporary, "X.tmp"), temporary + "\\X.tmp");
    EXPECT_EQ(folderOf(CBasicFileSpec::kStdSharedTemporary, "X.tmp"), temporary + "\\X.tmp");

    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, buffer)));
    EXPECT_EQ(folderOf(CBasicFileSpec::kStdHome, "a.wimbrel"), S(FromWide(buffer, wcslen(buffer))) + "\\a.wimbrel");
    ASSERT_TRUE(SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, buffer)));
    const std::string roaming = S(FromWide(buffer, wcslen(buffer)));
    for (auto container : {CBasicFileSpec::kStdLogs, CBasicFileSpec::kStdApplicationSupport,
                           CBasicFileSpec::kStdLibrary, CBasicFileSpec::kStdPreferences,
                           CBasicFileSpec::kStdLocalLibrary})
        EXPECT_EQ(folderOf(container, "Settings.xml"), roaming + "\\Settings.xml") << container;

    const std::string boot = folderOf(CBasicFileSpec::kStdBootVolume, "a.txt");
    EXPECT_EQ(boot.substr(1), ":\\a.txt");

    const CFileSpec volumes(CBasicFileSpec::kStdVolumesList);
    EXPECT_TRUE(volumes.GetImp()->IsVolumesEnumerator());
    EXPECT_FALSE(CFileSpec(CBasicFileSpec::kStdTemporary).GetImp()->IsVolumesEnumerator());
    EXPECT_EQ(folderOf(static_cast<CBasicFileSpec::StdContainerEnum>(13), "x"), CurrentFolder() + "\\x");
    EXPECT_EQ(folderOf(CBasicFileSpec::kStdVolume, "server"), "\\\\server");
    EXPECT_EQ(folderOf(CBasicFileSpec::kStdVolume, "\\\\server\\share"), "\\\\server\\share");
}

struct ShareCall {
    std::string remote, password, user;
};
std::vector<ShareCall> gShareCalls;

void RecordShare(const std::string& remote, const std::string& password, const std::string& user)
{
    gShareCalls.push_back({remote, password, user});
}

TEST(WindowsStandardContainers, ServerURLsConnectTheirShare)
{
    const ShareConnector former = SetShareConnector(&RecordShare);
    struct Case {
        const char* url;
        const char* path;
        const char* remote;
        const char* user;
        const char* password;
    } cases[] = {
        {"smb://ann:open%20sesame@srv/data", "\\\\srv\\data", "\\\\srv\\data", "ann", "open sesame"},
        {"smb://srv", "\\\\srv", "\\\\srv", "", ""},
        {"smb://bob@srv/data", "\\\\srv\\data", "\\\\srv\\data", "bob", ""},
        {"smb://srv/a@b", "\\\\srv\\a@b", "\\\\srv\\a@b", "", ""},
        {"cifs://srv/data/sub", "\\\\srv\\data\\sub", "\\\\srv\\data\\sub", "", ""},
    };
    for (const Case& c : cases) {
        gShareCalls.clear();
        const CFileSpec spec(CBasicFileSpec::kStdServerURL, std::string(c.url), true);
        EXPECT_EQ(PathOf(spec), c.path) << c.url;
        ASSERT_EQ(gShareCalls.size(), 1u) << c.url;
        EXPECT_EQ(gShareCalls[0].remote, c.remote) << c.url;
        EXPECT_EQ(gShareCalls[0].user, c.user) << c.url;
        EXPECT_EQ(gShareCalls[0].password, c.password) << c.url;
    }
    SetShareConnector(former);
}

TEST(WindowsFiles, CreateOpenReadWriteAndCursor)
{
    Scratch scratch;
    const CFileSpec spec = scratch.Write("data.bin", "0123456789abcdefghij");
    CFile file(spec);
    EXPECT_TRUE(ThrowsFile([&] { file.Create(); }, kFileWhatOther, kFileWhenCreate));
    EXPECT_EQ(ReadAll(spec), "0123456789abcdefghij");
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(file.GetLength(), 20);

    EXPECT_TRUE(ThrowsFile([&] { CFile(scratch.Item("none")).Open(CBasicFile::kReadPrivileges); }, kFileWhatNotFound,
                           kFileWhenOpen));

    file.Open(CBasicFile::kReadWritePrivileges);
    // Another writer is refused while this one holds the file; a reader is not.
    CFile other(spec);
    EXPECT_TRUE(ThrowsFile([&] { other.Open(CBasicFile::kWritePrivileges); }, kFileWhatOther, kFileWhenOpen));
    EXPECT_NO_THROW(other.Open(CBasicFile::kReadPrivileges));
    other.Close();

    file.SetCursorPos(-10, basic_binstream::kFromEnd);
    char buffer[32] = {};
    EXPECT_EQ(file.Read(buffer, 32), 10);
    EXPECT_EQ(std::string(buffer, 10), "abcdefghij");
    EXPECT_EQ(file.Read(buffer, 32), 0);
    file.SetCursorPos(5, basic_binstream::kFromStart);
    file.SetEOF(8);
    EXPECT_EQ(file.GetCursorPos(), 5);
    EXPECT_EQ(file.GetLength(), 8);
    file.Close();
    EXPECT_TRUE(ThrowsFile([&] { file.Close(); }, kFileWhatOther, kFileWhenClose));
    EXPECT_TRUE(ThrowsFile([&] { file.MakeAlias(scratch.Item("alias")); }, kFileWhatOther, 12));
}

TEST(WindowsFiles, RenameReplacesOrNumbers)
{
    Scratch scratch;
    const CFileSpec a = scratch.Write("a.txt", "A");
    scratch.Write("b.txt", "B");
    CFile file(a);
    EXPECT_TRUE(ThrowsFile([&] { file.Rename(std::string("b.txt"), false, false); }, kFileWhatAccess,
                           kFileWhenRename));
    EXPECT_EQ(ReadAll(a), "A");
    file.Rename(std::string("b.txt"), false, true);
    EXPECT_FALSE(a.Exist());
    EXPECT_EQ(file.GetFileSpec().FileName8bit(), "b.txt");
    EXPECT_EQ(ReadAll(scratch.Item("b.txt")), "A");

    scratch.Write("c.txt", "C");
    CFile c(scratch.Item("c.txt"));
    c.Rename(std::string("b.txt"), true, false);
    EXPECT_EQ(c.GetFileSpec().FileName8bit(), "b.1.txt");
    EXPECT_EQ(ReadAll(scratch.Item("b.1.txt")), "C");
    EXPECT_EQ(ReadAll(scratch.Item("b.txt")), "A");
}

TEST(WindowsFiles, MoveCopyAndReplace)
{
    Scratch scratch;
    const CFileSpec sub = scratch.Item("sub");
    CFolder(sub).Create();
    const CFileSpec source = scratch.Write("source.txt", "0123456789tail");

    CFile file(source);
    CFileSpec moved;
    file.MoveTo(sub, std::string(), false, false, &moved);
    EXPECT_TRUE(file.GetFileSpec() == source);
    EXPECT_EQ(PathOf(moved), PathOf(sub) + "\\source.txt");
    EXPECT_FALSE(source.Exist());

    CFile inSub(moved);
    CFileSpec copied;
    inSub.CopyTo(scratch.Spec(), std::string("range.txt"), false, false, &copied, 10, 0);
    EXPECT_EQ(ReadAll(copied), "tail");
    EXPECT_FALSE(inSub.IsOpen());
    EXPECT_TRUE(ThrowsFile([&] { inSub.CopyTo(scratch.Spec(), std::string("range.txt"), false, false); },
                           kFileWhatOther, kFileWhenCreate));
    EXPECT_TRUE(ThrowsFile([&] { inSub.CopyTo(scratch.Spec(), std::string("range.txt"), false, false, nullptr, 2, 2); },
                           kFileWhatOther, kFileWhenCreate));
    EXPECT_EQ(ReadAll(copied), "tail");
    inSub.CopyTo(scratch.Spec(), std::string("range.txt"), false, true, nullptr, 2, 2);
    EXPECT_EQ(ReadAll(copied), "23456789ta");
    inSub.CopyTo(scratch.Spec(), std::string("range.txt"), true, false, &copied, 14, 0);
    EXPECT_EQ(copied.FileName8bit(), "range.1.txt");
    EXPECT_EQ(ReadAll(copied), "");

    // A range that runs past the end of the file fails instead of giving a
    // shorter copy.
    EXPECT_TRUE(ThrowsFile([&] { inSub.CopyTo(scratch.Spec(), std::string("short.txt"), false, false, nullptr, 0, -5); },
                           kFileWhatOther, kFileWhenRead));
    EXPECT_FALSE(inSub.IsOpen());

    // ReplaceFile keeps the replaced file at the former place when asked.
    const CFileSpec older = scratch.Write("older.txt", "old");
    const CFileSpec newer = scratch.Write("newer.txt", "new");
    CFile(newer).ReplaceFile(older, true);
    EXPECT_EQ(ReadAll(older), "new");
    EXPECT_EQ(ReadAll(newer), "old");
}

// Another program reading a file (a settings file watched by a server) only
// delays its replacement: the writer's content lands whole, under its name.
TEST(WindowsFiles, AFileBeingReadIsReplacedOnceTheReaderLetsGo)
{
    Scratch scratch;
    const CFileSpec target = scratch.Write("settings.xml", "old");
    CFile reader(target);
    reader.Open(CBasicFile::kReadPrivileges);
    std::thread release([&] {
        Sleep(500);
        reader.Close();
    });
    WriteFileReplacing(target, "new", 0600, ".tmp");
    release.join();
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_FALSE(scratch.Item("settings.xml.tmp").Exist());
    EXPECT_FALSE(scratch.Item("settings.xml.old").Exist());

    // A reader that never lets go fails the write and leaves the file as it was.
    reader.Open(CBasicFile::kReadPrivileges);
    EXPECT_ANY_THROW(WriteFileReplacing(target, "lost", 0600, ".tmp"));
    reader.Close();
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_FALSE(scratch.Item("settings.xml.tmp").Exist());
}

// The process's handle open on the file of that name; null when none.
HANDLE HandleOpenOn(const std::string& name)
{
    const std::wstring tail = L"\\" + ToWide(U(name));
    for (ULONG_PTR value = 4; value < 0x10000; value += 4) {
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        if (GetFileType(handle) != FILE_TYPE_DISK)
            continue;
        wchar_t path[MAX_PATH * 2];
        const DWORD length = GetFinalPathNameByHandleW(handle, path, MAX_PATH * 2, FILE_NAME_NORMALIZED);
        if (length >= tail.size() && length < MAX_PATH * 2 &&
            std::wstring(path, length).compare(length - tail.size(), tail.size(), tail) == 0)
            return handle;
    }
    return nullptr;
}

// The log's handle is not inheritable, whether the log starts empty or is
// appended to; a folder name beyond ASCII is no obstacle.
TEST(WindowsLogFile, ItsHandleIsNotInheritedAndItsLinesLandUnderAnyFolderName)
{
    Scratch scratch;
    const CFileSpec folder = scratch.Item("Jürgen");
    CFolder(folder).Create();
    const CFileSpec spec(folder, std::string("unshared.log"), false);
    for (const long long limit : {0LL, -1LL}) {
        SCOPED_TRACE(limit);
        CLogFile log;
        log.OpenLogFile(spec, limit);
        ASSERT_TRUE(log.IsOpen());
        log.Log("line %lld\n", limit);
        const HANDLE handle = HandleOpenOn("unshared.log");
        ASSERT_NE(handle, nullptr);
        DWORD flags = 0;
        ASSERT_TRUE(GetHandleInformation(handle, &flags));
        EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);
        log.CloseLogFile();
    }
    EXPECT_EQ(ReadAll(spec), "line 0\r\nline -1\r\n");  // text mode
}

TEST(WindowsFolders, CreateDeleteAndList)
{
    Scratch scratch;
    const CFileSpec sub = scratch.Item("sub");
    CFolder folder(sub);
    folder.Create();
    EXPECT_TRUE(ThrowsFile([&] { folder.Create(); }, kFileWhatAccess, kFileWhenCreate));
    EXPECT_TRUE(ThrowsFile([&] { CFolder(CFileSpec(PathOf(sub) + "\\x\\y", false)).Create(); }, kFileWhatOther,
                           kFileWhenCreate));
    const CFileSpec inner = CFileSpec(sub, std::string("inner.txt"), false);
    CFile(inner).Create();
    EXPECT_TRUE(ThrowsFile([&] { CFile(sub).Delete(); }, kFileWhatOther, kFileWhenDelete));
    scratch.Write("Ünïcode.txt", "u");

    std::set<std::string> names;
    CFileSpecIterator it(scratch.Spec());
    CFileSpec entry;
    while (it.Next(&entry))
        names.insert(entry.FileName8bit());
    EXPECT_FALSE(it.Next(&entry));
    EXPECT_EQ(names, (std::set<std::string>{"sub", "Ünïcode.txt"}));

    CFile(inner).MoveToTrash();
    EXPECT_FALSE(inner.Exist());
    CFile(sub).Delete();
    EXPECT_FALSE(sub.Exist());

    CFileSpecIterator none(scratch.Item("missing"));
    EXPECT_FALSE(none.Next(&entry));
}

TEST(WindowsFolders, VolumeListHoldsTheDrives)
{
    std::set<std::string> drives;
    CFileSpecIterator it{CFileSpec(CBasicFileSpec::kStdVolumesList)};
    CFileSpec entry;
    while (it.Next(&entry)) {
        drives.insert(PathOf(entry));
        EXPECT_TRUE(entry.IsVisible());
    }
    EXPECT_TRUE(drives.count("C:\\"));
    EXPECT_TRUE(drives.count("Z:\\"));
    EXPECT_FALSE(drives.count("."));
}

TEST(WindowsFiles, WaitForModificationWakesForItsOwnFileOnly)
{
    Scratch scratch;
    const CFileSpec watched = scratch.Write("watched.txt", "0123");
    const CFileSpec sibling = scratch.Write("sibling.txt", "s");
    CFile file(watched);
    EXPECT_TRUE(ThrowsFile([&] { file.WaitForModification(); }, kFileWhatOther, kFileWhenClose));
    file.Open(CBasicFile::kReadPrivileges);
    file.SetCursorPos(2, basic_binstream::kFromStart);

    std::atomic<bool> done{false};
    bool result = false;
    std::thread waiter([&] {
        result = file.WaitForModification();
        done = true;
    });
    Sleep(300);
    scratch.Write("sibling.txt", "changed");
    Sleep(1000);
    EXPECT_FALSE(done.load());
    {
        CFile writer(watched);
        writer.Open(CBasicFile::kWritePrivileges);
        writer.SetCursorPos(0, basic_binstream::kFromEnd);
        writer.Write("45", 2);
        // A later time, so the change shows whatever the clock's grain.
        FILETIME later;
        GetSystemTimeAsFileTime(&later);
        later.dwHighDateTime += 1;
        const HANDLE handle = CreateFileW(ExtendedPath(*watched.GetImp()).c_str(), FILE_WRITE_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        SetFileTime(handle, nullptr, nullptr, &later);
        CloseHandle(handle);
        writer.Close();
    }
    for (int i = 0; i < 100 && !done; ++i)
        Sleep(100);
    ASSERT_TRUE(done.load());
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(file.IsOpen());
    EXPECT_EQ(file.GetCursorPos(), 2);
    file.Close();
}

}  // namespace
