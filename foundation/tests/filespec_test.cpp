/*
 * Checks CFileSpec, a path kept in UTF-16, from the coding of its bytes up to the questions it
 * answers about the disk. Names that are not valid UTF-8 are carried as escapes, so every layer
 * above the coding has to give back the same bytes. Standard folders are steered through
 * environment variables set for one test, while volumes come from the system's mount table or from
 * a table written in the test. Most tests run a table of cases through one constructor or
 * question. Those on status and links depend on the order of their steps, since a spec caches what
 * it has read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/core/membinstream.h"
#include "foundation/platform/fileexception.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/filespeciterator.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/text/utfconverter.h"
#include "foundation/platform/posix/filespecimp.h"
#include "foundation/platform/posix/mountinfo.h"
#include "support/file_test_support.h"

namespace {

// Gives the UTF-16 form that CFileSpecImp takes; bytes that are not UTF-8 come through as escapes.
ustring U(const std::string& s) { return DecodePathUTF8(s); }

std::string Name(const CFileSpec& spec) { return spec.FileName8bit(); }

// Sets access and modification time to the same whole second, so the dates compared later are
// exact.
void SetModifTime(const std::string& path, long seconds)
{
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0);
}

TEST(PathCoding, ValidUTF8RoundTrips)
{
    for (const std::string s : {"plain", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC", "\xF0\x9F\x98\x80 x"}) {
        EXPECT_EQ(EncodePathUTF8(DecodePathUTF8(s)), s);
    }
    // U+1F600 does not fit in 16 bits and takes two units, a surrogate pair.
    EXPECT_EQ(DecodePathUTF8("\xF0\x9F\x98\x80").size(), 2u);  // one pair
}

TEST(PathCoding, InvalidBytesRoundTripAsEscapes)
{
    // Stray continuation, truncated sequence, overlong, encoded surrogate, bytes above F4.
    for (const std::string s : {"a\x80z", "a\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF5\xFF\xFE", "\xE6\x97"}) {
        const ustring decoded = DecodePathUTF8(s);
        EXPECT_FALSE(decoded.empty());
        EXPECT_EQ(EncodePathUTF8(decoded), s);
    }
    // A byte that cannot be decoded becomes 0xDC00 plus its value. Such a unit standing alone
    // cannot come from valid UTF-8, so an escape is not confused with a real character.
    EXPECT_EQ(DecodePathUTF8("\xFF")[0], 0xDCFF);
}

TEST(PathCoding, LinkFormIsValidUTF8AndTurnsBackIntoTheName)
{
    // In link text a byte that is not UTF-8 becomes the character U+EF00 plus its value: E9 turns
    // into U+EFE9, which is EE BF A9 in UTF-8. Valid names stay as they are.
    const struct {
        std::string name, link;
    } cases[] = {
        {"plain/caf\xC3\xA9.txt", "plain/caf\xC3\xA9.txt"},
        {"caf\xE9.txt", "caf\xEE\xBF\xA9.txt"},
        {"\xFF\xC3", "\xEE\xBF\xBF\xEE\xBF\x83"},
        // A real U+EF80 goes byte by byte, so it cannot be taken for an escape.
        {"x\xEE\xBE\x80", "x\xEE\xBF\xAE\xEE\xBE\xBE\xEE\xBE\x80"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(PathToLinkText(c.name), c.link) << c.name;
        EXPECT_EQ(LinkTextToPath(c.link), c.name) << c.name;
        ustring checked;
        // The converter used here refuses malformed text, so its success shows that the link form
        // is valid UTF-8.
        EXPECT_TRUE(CUTFConverter::ConvertUTF8toUTF16(c.link, checked)) << c.name;
    }
    // For display each escape becomes the replacement character U+FFFD. Which byte it was is lost,
    // so this form cannot be turned back into a path.
    EXPECT_EQ(DisplayableName(DecodePathUTF8("caf\xE9")), (ustring{'c', 'a', 'f', 0xFFFD}));
}

TEST(FileSpec, ContainersAndNames)
{
    // A trailing slash means an empty name inside the folder, so "/a/b/" has the container "/a/b".
    // The root and a name without a slash have no container, and the spec passed in stays empty.
    struct Case {
        const char* path;
        bool hasContainer;
        const char* container;
        const char* name;
    } cases[] = {
        {"/a", true, "/", "a"},
        {"/a/b/c.txt", true, "/a/b", "c.txt"},
        {"/a/b/", true, "/a/b", ""},
        {"/", false, "", ""},
        {"a", false, "", "a"},
    };
    for (const Case& c : cases) {
        CFileSpec spec(std::string(c.path), false);
        CFileSpec container;
        EXPECT_EQ(spec.GetContainer(&container), c.hasContainer) << c.path;
        EXPECT_EQ(container.FullPath8bit(), c.container) << c.path;
        EXPECT_EQ(Name(spec), c.name) << c.path;
    }
}

TEST(FileSpec, StandardTemporaryContainer)
{
    ScratchFolder scratch;
    ScopedEnv tmp("TMPDIR", scratch.Path().c_str());
    // A slash in a name given with a standard folder becomes an underscore, so the name cannot
    // lead into another folder.
    EXPECT_EQ(CFileSpec(CBasicFileSpec::kStdTemporary, "a/b", false).FullPath8bit(), scratch / "a_b");
    CFileSpec folder(CBasicFileSpec::kStdTemporary);
    // Without a name the path ends in a slash: an empty name whose container is the folder itself.
    EXPECT_EQ(folder.FullPath8bit(), scratch.Path() + "/");
    EXPECT_EQ(Name(folder), "");
    CFileSpec container;
    ASSERT_TRUE(folder.GetContainer(&container));
    EXPECT_EQ(container.FullPath8bit(), scratch.Path());
}

TEST(FileSpec, StandardUserFoldersFollowXdgAndAreCreated)
{
    ScratchFolder scratch;
    // HOME points into the scratch folder, so the defaults that hang on it, such as .local/state,
    // land there and not in the home of the user who runs the test.
    ScopedEnv home("HOME", scratch.Path().c_str());
    ScopedEnv state("XDG_STATE_HOME", nullptr);
    ScopedEnv data("XDG_DATA_HOME", (scratch / "data").c_str());
    ScopedEnv config("XDG_CONFIG_HOME", nullptr);
    // Where the variable is null the folder follows from HOME, and where it is set its value is
    // used. The boot volume has an empty folder, so its entry reads "/x", and the value 40, which
    // the switch does not know, falls back to the home folder.
    struct Case {
        CBasicFileSpec::StdContainerEnum container;
        std::string folder;
    } cases[] = {
        {CBasicFileSpec::kStdHome, scratch.Path()},
        {CBasicFileSpec::kStdLogs, scratch / ".local/state"},
        {CBasicFileSpec::kStdApplicationSupport, scratch / "data"},
        {CBasicFileSpec::kStdLibrary, scratch / "data"},
        {CBasicFileSpec::kStdPreferences, scratch / ".config"},
        {CBasicFileSpec::kStdBootVolume, ""},
        {CBasicFileSpec::kStdLocalLibrary, "/var/lib"},
        {CBasicFileSpec::kStdSharedApplicationSupport, "/var/lib"},
        {static_cast<CBasicFileSpec::StdContainerEnum>(40), scratch.Path()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CFileSpec(c.container, "x", false).FullPath8bit(), c.folder + "/x") << c.container;
    }
    struct stat st;
    // Asking for the folder above was enough to make it, with its parent, open to the owner alone.
    ASSERT_EQ(stat((scratch / ".local/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Volumes and server volumes come from the mount table.
    EXPECT_EQ(CFileSpec(CBasicFileSpec::kStdVolume, "proc", false).FullPath8bit(), "/proc");
    EXPECT_EQ(CFileSpec(CBasicFileSpec::kStdVolume, "NoSuchVolume", false).FullPath8bit(), "/Volumes/NoSuchVolume");
    // An address that is not mounted gives the home folder, and the name is dropped.
    EXPECT_EQ(CFileSpec(CBasicFileSpec::kStdServerURL, "smb://nowhere/share", false).FullPath8bit(),
              scratch.Path() + "/");
}

TEST(FileSpec, HomeWithoutVariableIsThePasswordEntry)
{
    ScopedEnv home("HOME", nullptr);
    const std::string path = CFileSpec(CBasicFileSpec::kStdHome, "x", false).FullPath8bit();
    // Must stop the test when the path is empty, since the next check reads its first character.
    // The folder depends on the user, so only its form is checked.
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(path.find('~'), std::string::npos);
}

TEST(FileSpec, SharedTemporaryIsAPrivateRuntimeFolder)
{
    ScratchFolder scratch;
    ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.Path().c_str());
    EXPECT_EQ(CFileSpec(CBasicFileSpec::kStdSharedTemporary, "WimbrelCrawlerParams", false).FullPath8bit(),
              scratch / "wimbrel/WimbrelCrawlerParams");
    struct stat st;
    // lstat does not follow a link, so a link to a folder would fail the check below.
    ASSERT_EQ(lstat((scratch / "wimbrel").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 covers the set-id and sticky bits too, so these must be off as well.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // A folder left too open is closed again.
    ASSERT_EQ(chmod((scratch / "wimbrel").c_str(), 0755), 0);
    // Building the spec does the work: it looks at the folder and takes the rights of group and
    // others away again.
    CFileSpec again(CBasicFileSpec::kStdSharedTemporary);
    ASSERT_EQ(lstat((scratch / "wimbrel").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// What stands at the shared name (a link, a file, another user's folder) is
// left alone: the user's own runtime folder in the state folder is used, and
// stays in use once made, so that every program of the user meets there. An
// own folder that is a link is refused.
TEST(FileSpec, SharedTemporaryTakenByAnotherIsLeftForAnOwnFolder)
{
    struct Case {
        const char* what;
        // Puts something at the shared name; the second argument is a folder for a link to point
        // to.
        std::function<void(const std::string&, const std::string&)> plant;
    };
    const std::vector<Case> cases = {
        {"a link", [](const std::string& name, const std::string& elsewhere) { ASSERT_EQ(symlink(elsewhere.c_str(), name.c_str()), 0); }},
        {"a file", [](const std::string& name, const std::string&) { WriteBytes(name, "planted"); }},
        {"another user's folder",
         [](const std::string& name, const std::string&) {
             ASSERT_EQ(mkdir(name.c_str(), 0777), 0);
             ASSERT_EQ(chown(name.c_str(), 65534, 65534), 0);
         }},
    };
    char host[256] = {};
    // One byte less than the array, so a zero remains at the end even if the name is cut.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (std::string(c.what) == "another user's folder" && getuid() != 0)
            continue;  // only root gives a folder away
        ScratchFolder scratch, state, elsewhere;
        ScopedEnv runtime("XDG_RUNTIME_DIR", scratch.Path().c_str());
        // The state folder does not exist yet, so the parent has to be made along with the runtime
        // folder.
        ScopedEnv stateHome("XDG_STATE_HOME", (state / "nested").c_str());
        const std::string shared = scratch / "wimbrel";
        c.plant(shared, elsewhere.Path());
        // What lies at the shared name is recorded first. The same inode, owner and mode
        // afterwards show that it was neither replaced nor given other rights.
        struct stat before {};
        ASSERT_EQ(lstat(shared.c_str(), &before), 0);
        // The host name is part of the folder's name, so machines that share a home folder do not
        // share this one.
        const std::string own = state.Path() + "/nested/wimbrel-runtime-" + host;
        EXPECT_EQ(CFileSpec(CBasicFileSpec::kStdSharedTemporary, "WimbrelCrawlerParams", false).FullPath8bit(),
                  own + "/WimbrelCrawlerParams");
        struct stat st {};
        ASSERT_EQ(lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, getuid());
        struct stat after {};
        ASSERT_EQ(lstat(shared.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_mode, before.st_mode);

        // The shared name free again: the own folder stays in use.
        ASSERT_EQ(std::system(("rm -rf '" + shared + "'").c_str()), 0);
        EXPECT_EQ(CFileSpec(CBasicFileSpec::kStdSharedTemporary).FullPath8bit(), own + "/");
        EXPECT_NE(lstat(shared.c_str(), &after), 0) << "not made again";

        // An own folder that is a link is never used.
        ASSERT_EQ(rmdir(own.c_str()), 0);
        ASSERT_EQ(symlink(elsewhere.Path().c_str(), own.c_str()), 0);
        // The shared name was freed above and is taken again here. With the own folder turned into
        // a link, neither place can be used and the constructor has to throw.
        c.plant(shared, elsewhere.Path());
        EXPECT_TRUE(
            ThrowsFile([] { CFileSpec spec(CBasicFileSpec::kStdSharedTemporary); }, kFileWhatNotPrivate, kFileWhenStatus));
        ASSERT_EQ(unlink(own.c_str()), 0);
    }
}

TEST(FileSpec, UniqueNames)
{
    ScratchFolder scratch;
    CFileSpec folder(scratch.Path(), false);
    // The number goes before the last extension, so "a.b.c" becomes "a.b.1.c". In ".profile" the
    // whole name counts as extension and the number comes first. Numbers already taken are passed
    // over.
    struct Case {
        const char* name;
        std::vector<const char*> taken;
        const char* expected;
    } cases[] = {
        {"report.txt", {}, "report.txt"},
        {"report.txt", {"report.txt"}, "report.1.txt"},
        {"report.txt", {"report.txt", "report.1.txt"}, "report.2.txt"},
        {".profile", {".profile"}, ".1.profile"},
        {"notes", {"notes"}, "notes.1"},
        {"a.b.c", {"a.b.c"}, "a.b.1.c"},
        {"dangling", {"dangling"}, "dangling.1"},
    };
    int round = 0;
    for (const Case& c : cases) {
        // Each case has a folder of its own, so names taken in one do not count in the next.
        const std::string sub = scratch / std::to_string(round++);
        ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
        for (const char* name : c.taken) {
            // A link to nothing still takes up its name, although a check that follows links would
            // call it missing.
            if (std::string(name) == "dangling")
                ASSERT_EQ(symlink("/nonexistent/target", (sub + "/" + name).c_str()), 0);
            else
                WriteBytes(sub + "/" + name, "x");
        }
        CFileSpec container(sub, false);
        EXPECT_EQ(CFileSpec(container, c.name, true).FullPath8bit(), sub + "/" + c.expected) << c.name;
        // The path form splits at the last slash and gives the same name.
        EXPECT_EQ(CFileSpec(sub + "/" + c.name, true).FullPath8bit(), sub + "/" + c.expected) << c.name;
    }
}

TEST(FileSpec, ValidateFileName)
{
    // A name may have 255 bytes, while the length of the string counts 16-bit units. These 150
    // characters are 150 units but 450 bytes, so a check of the string's length would let them
    // pass.
    const std::string cjk = "\xE6\x97\xA5";  // 3 bytes, one unit
    std::string cjk150;
    for (int i = 0; i < 150; ++i)
        cjk150 += cjk;
    const std::string long300 = std::string(296, 'n') + ".txt";
    // Shortening takes from the part before the extension: 296 + 4 bytes become 251 + 4. With
    // "nn." and 300 further bytes that part is too short, so the extension is cut to 252.
    // Three-byte characters go as a whole: 83 of them and ".txt" make 253 bytes, since 84 would
    // make 256.
    struct Case {
        std::string name;
        // Bytes to be left free below 255: with 2, the 300-byte name ends at 253.
        short reserve;
        std::string expected;
    } cases[] = {
        {".", 0, "_"},
        {"..", 0, "__"},
        {"a/b/c", 0, "a_b_c"},
        {std::string("a\0b", 3), 0, "a_b"},
        {long300, 0, std::string(251, 'n') + ".txt"},
        {long300, 2, std::string(249, 'n') + ".txt"},
        {std::string(300, 'z'), 0, std::string(255, 'z')},
        {std::string(252, 'n') + "." + std::string(50, 'e'), 0, std::string(204, 'n') + "." + std::string(50, 'e')},
        {"nn." + std::string(300, 'e'), 0, "nn." + std::string(252, 'e')},
        {cjk150, 0, [&] { std::string s; for (int i = 0; i < 85; ++i) s += cjk; return s; }()},
        {cjk150 + ".txt", 0, [&] { std::string s; for (int i = 0; i < 83; ++i) s += cjk; return s + ".txt"; }()},
    };
    ScratchFolder scratch;
    CFileSpecImp container(U(scratch.Path()), false);
    for (const Case& c : cases) {
        ustring name = U(c.name);
        // Changes the name in place.
        CFileSpecImp::ValidateFileName(&container, name, c.reserve);
        EXPECT_EQ(EncodePathUTF8(name), c.expected) << c.name.size();
    }
    // A pair is never split: 64 four-byte characters shorten to 63 whole ones.
    std::string emoji;
    for (int i = 0; i < 64; ++i)
        emoji += "\xF0\x9F\x98\x80";
    ustring name = U(emoji);
    CFileSpecImp::ValidateFileName(&container, name, 0);
    // 63 characters are 126 units and 252 bytes; the 64th would bring the name to 256.
    EXPECT_EQ(name.size(), 126u);
    EXPECT_EQ(EncodePathUTF8(name), emoji.substr(0, 252));
}

TEST(FileSpec, ValidatedLongNamesCanBeCreated)
{
    ScratchFolder scratch;
    CFileSpec folder(scratch.Path(), false);
    std::string cjk150;
    for (int i = 0; i < 150; ++i)
        cjk150 += "\xE6\x97\xA5";
    for (const std::string& name : {cjk150, std::string(296, 'n') + ".txt", cjk150 + ".txt"}) {
        // The constructor that looks for a free name also shortens it, and the file system then
        // judges the result when the file is written.
        CFileSpec spec(folder, name, true);
        WriteBytes(spec.FullPath8bit(), "x");
        EXPECT_TRUE(spec.Exist()) << name.size();
        // A second one is numbered and still fits.
        CFileSpec second(folder, name, true);
        EXPECT_NE(second.FullPath8bit(), spec.FullPath8bit());
        WriteBytes(second.FullPath8bit(), "y");
        EXPECT_TRUE(second.Exist());
    }
}

TEST(FileSpec, IsInsideFolder)
{
    // Paths are compared by whole parts after "." and ".." are worked out: "/ab" does not lie in
    // "/a", and "/a/../etc/passwd" is /etc/passwd. A folder is not inside itself, with or without
    // a trailing slash.
    struct Case {
        const char* path;
        const char* folder;
        bool inside;
    } cases[] = {
        {"/a/b/c", "/a", true},
        {"/a/b", "/a/", true},
        {"/a", "/a", false},
        {"/a/", "/a", false},
        {"/ab", "/a", false},
        {"/ab/c", "/a", false},
        {"/a/../etc/passwd", "/a", false},
        {"/a/b/../../etc", "/a", false},
        {"/a/./b", "/a", true},
        {"/a//b", "/a", true},
        {"/x/../a/b", "/a", true},
        {"/a/b", "/", true},
        {"/", "/", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CFileSpec(std::string(c.path), false).IsInsideFolder(CFileSpec(std::string(c.folder), false)),
                  c.inside)
            << c.path << " in " << c.folder;
    }
}

TEST(FileSpec, PercentCoding)
{
    // Encoding writes lower-case hex and leaves slashes and percent signs alone, so the last
    // character of "a b%" stays as it is.
    struct Case {
        const char* in;
        const char* encoded;
    } encodeCases[] = {
        {"a b%", "a%20b%"},
        {"/x/caf\xC3\xA9", "/x/caf%c3%a9"},
        {"a\"<>", "a%22%3c%3e"},
        {"", ""},
    };
    for (const Case& c : encodeCases) {
        std::string s = c.in;
        CFileSpec::PercentEncodeURL(s);
        EXPECT_EQ(s, c.encoded);
    }
    // The second field holds the decoded text here. Only some escapes are turned back: the space,
    // the slash and bytes above 127 are, while "%41", "%7e" and "%25" stay. Incomplete or
    // malformed ones, such as "%4" and "%zz", stay too.
    Case decodeCases[] = {
        {"a%20b%2Fc%4", "a b%2Fc%4"},
        {"%41%7e%zz%", "%41%7e%zz%"},
        {"caf%C3%A9", "caf\xC3\xA9"},
        {"%2", "%2"},
        {"%25", "%25"},
    };
    for (const Case& c : decodeCases) {
        std::string s = c.in;
        CFileSpec::PercentDecodeURL(s);
        EXPECT_EQ(s, c.encoded) << c.in;
    }
}

TEST(FileSpec, CaseInsensitiveExtension)
{
    // The extension may be given with or without its dot, and accents are ignored along with case,
    // so "E" matches an accented e. A name that is nothing but ".pdf" counts only when a folder
    // stands before it, and an empty extension matches nothing.
    struct Case {
        const char* path;
        const char* extension;
        bool expected;
    } cases[] = {
        {"/x/Y.PDF", "pdf", true}, {"/x/.pdf", "pdf", true},  {".pdf", "pdf", false},
        {"/x/pdf", "pdf", false},  {"/x/y.pdf", ".PdF", true}, {"/x/y.pdf", "", false}, {"/x/r\xC3\xA9sum\xC3\xA9.TXT", "txt", true},
        {"/x/a.\xC3\xA9", "E", true}, {"/x/a.\xC3\xA9", "\xC3\x89", true},
    };
    for (const Case& c : cases) {
        CFileSpecImp imp(U(c.path), false);
        EXPECT_EQ(imp.HasCaseUnsensitiveExtension(c.extension), c.expected) << c.path << " " << c.extension;
    }
}

TEST(FileSpec, StatusQuestionsAndVisibility)
{
    ScratchFolder scratch;
    WriteBytes(scratch / "f.txt", "12345");
    ASSERT_EQ(mkdir((scratch / "d").c_str(), 0700), 0);
    // The target is relative, so it is looked up from the link's own folder.
    ASSERT_EQ(symlink("d", (scratch / "link").c_str()), 0);

    CFileSpec file(scratch / "f.txt", false);
    CFileSpec folder(scratch / "d", false);
    CFileSpec link(scratch / "link", false);
    CFileSpec missing(scratch / "missing", false);
    EXPECT_TRUE(file.Exist());
    EXPECT_EQ(file.GetFileSize(), 5);
    EXPECT_TRUE(file.IsRealFile(true));
    EXPECT_FALSE(file.IsFolder(true));
    EXPECT_TRUE(folder.IsFolder(true));
    EXPECT_TRUE(link.IsFolder(true));
    // The argument says whether a link is followed: the same link is a folder with true and none
    // with false.
    EXPECT_FALSE(link.IsFolder(false));
    EXPECT_TRUE(link.IsAlias());
    EXPECT_FALSE(file.IsAlias());
    EXPECT_FALSE(missing.Exist());
    // Exist answers false for a missing path, but questions that need a status throw.
    EXPECT_TRUE(ThrowsFile([&] { missing.GetFileSize(); }, 2, 5));
    EXPECT_TRUE(ThrowsFile([&] { missing.IsFolder(true); }, 2, 5));
    EXPECT_TRUE(ThrowsFile([&] { missing.IsAlias(); }, 2, 5));
    EXPECT_TRUE(file.IsVisible());
    // No such file is made here: the dot at the start of the name is enough.
    EXPECT_FALSE(CFileSpec(scratch / ".hidden", false).IsVisible());
    EXPECT_GT(file.GetAvailableDiskSpace(), 0);
    EXPECT_TRUE(ThrowsFile([&] { missing.GetAvailableDiskSpace(); }, 2, 16));
}

TEST(FileSpec, RepeatedQuestionsRefreshTheStatus)
{
    ScratchFolder scratch;
    const std::string path = scratch / "f";
    WriteBytes(path, "12345");
    SetModifTime(path, 1000000);
    CFileSpec spec(path, false);

    // A question of another kind reuses the cached status.
    EXPECT_EQ(spec.GetFileSize(), 5);
    SetModifTime(path, 2000000);
    // The status read for the size is still in use, so the older date comes back although the disk
    // already has the newer one.
    EXPECT_EQ(spec.GetFileModifDateUTC(), 1000000);
    // The same kind asked again reads the disk again.
    EXPECT_EQ(spec.GetFileModifDateUTC(), 2000000);
    WriteBytes(path, "1234567890");
    // The size was asked for once at the start, so this counts as a repeat and reads the disk; the
    // refresh for the date did not change that.
    EXPECT_EQ(spec.GetFileSize(), 10);
    // SetupFromFile clears the caches and the flags.
    WriteBytes(path, "1");
    spec.SetupFromFile();
    EXPECT_EQ(spec.GetFileSize(), 1);
    // The creation date is taken to be the modification date.
    EXPECT_EQ(spec.GetFileCreationDateUTC(), spec.GetFileModifDateUTC());
}

TEST(FileSpec, ResolveAlias)
{
    ScratchFolder scratch;
    const std::string root = scratch.Path();
    ASSERT_EQ(mkdir((scratch / "real").c_str(), 0700), 0);
    WriteBytes(scratch / "real/file", "x");
    ASSERT_EQ(symlink((scratch / "real").c_str(), (scratch / "abs").c_str()), 0);  // absolute
    ASSERT_EQ(symlink("real", (scratch / "rel").c_str()), 0);                        // relative
    ASSERT_EQ(symlink("rel", (scratch / "chain").c_str()), 0);                       // chain
    ASSERT_EQ(symlink("cycleB", (scratch / "cycleA").c_str()), 0);
    ASSERT_EQ(symlink("cycleA", (scratch / "cycleB").c_str()), 0);
    // A link in the last place of a path, relative to the folder "real" and not to the scratch
    // folder.
    ASSERT_EQ(symlink("file", (scratch / "real/flink").c_str()), 0);

    // Resolving the root first gives the real path that relative links end up under.
    CFileSpec rootSpec(root, false);
    rootSpec.ResolveAlias();
    const std::string resolvedRoot = rootSpec.FullPath8bit();  // the scratch folder may lie behind a link
    // Links are replaced wherever they stand in the path: "chain" leads to "rel", that leads to
    // "real", and "file" is then added again. A relative path and the root come out unchanged.
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {scratch / "abs/file", scratch / "real/file"},
        {scratch / "rel/file", resolvedRoot + "/real/file"},
        {scratch / "chain/file", resolvedRoot + "/real/file"},
        {scratch / "real/flink", resolvedRoot + "/real/file"},
        {scratch / "real/file", resolvedRoot + "/real/file"},
        {"relative/path", "relative/path"},
        {"/", "/"},
    };
    for (const Case& c : cases) {
        CFileSpec spec(c.path, false);
        spec.ResolveAlias();
        CFileSpec expected(c.expected, false);
        // The expected path is resolved as well, so both sides have the same form even if the
        // scratch folder is reached through a link.
        expected.ResolveAlias();
        EXPECT_EQ(spec.FullPath8bit(), expected.FullPath8bit()) << c.path;
        // Holds for the paths without a link too, such as "/".
        EXPECT_TRUE(spec.Changed());
    }

    // A cycle ends, leaving a path inside the cycle.
    CFileSpec cycle(scratch / "cycleA", false);
    cycle.ResolveAlias();
    const std::string name = cycle.FileName8bit();
    // Where the walk stops inside the cycle is left open, so either name will do; what counts is
    // that the call returns.
    EXPECT_TRUE(name == "cycleA" || name == "cycleB") << cycle.FullPath8bit();
}

TEST(FileSpec, VolumesComeFromTheMountTable)
{
    CFileSpec root(std::string("/"), false);
    EXPECT_TRUE(root.IsVolume());
    CFileSpec volume;
    // The volume is the mount point the path lies under, here two levels up.
    CFileSpec(std::string("/proc/self/status"), false).GetVolume(&volume);
    EXPECT_EQ(volume.FullPath8bit(), "/proc");
    EXPECT_TRUE(CFileSpec(std::string("/proc"), false).IsVolume());
    // Lies on the volume /proc but is not itself a mount point.
    EXPECT_FALSE(CFileSpec(std::string("/proc/self"), false).IsVolume());

    CFileSpec list(CBasicFileSpec::kStdVolumesList);
    ASSERT_NE(list.GetImp(), nullptr);
    EXPECT_TRUE(list.GetImp()->IsVolumesEnumerator());
    std::set<std::string> seen;
    std::vector<std::string> order;
    CFileSpecIterator it(list);
    CFileSpec entry;
    while (it.Next(&entry)) {
        seen.insert(entry.FullPath8bit());
        order.push_back(entry.FullPath8bit());
    }
    // Must stop the test on an empty list, since the next two checks use its first entry.
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "/");
    // The root comes first whatever the order, and the rest are sorted behind it.
    EXPECT_TRUE(std::is_sorted(order.begin() + 1, order.end()));
    EXPECT_FALSE(seen.count("/proc")) << "a pseudo file system is no volume to browse";
    EXPECT_EQ(seen.size(), order.size()) << "a mount point listed twice";
    EXPECT_FALSE(CFileSpec(CBasicFileSpec::kStdBootVolume).GetImp()->IsVolumesEnumerator());

    // Filled beforehand, so the empty strings below show that the call clears what it has no value
    // for.
    std::string mountPoint = "x", image = "x", server = "x";
    CFileSpec(std::string("/proc/self/status"), false).GetVolumeInfo(mountPoint, image, server);
    EXPECT_EQ(mountPoint, "/proc");
    EXPECT_EQ(image, "");
    EXPECT_EQ(server, "");
}

// What the Finder knows of a file has its plain form here: no type codes,
// label 0 whatever is set, the file name as display name, no disk images.
TEST(FileSpec, FinderInformationHasItsPlainForm)
{
    // mkdtemp writes the name it chose over the X's, so the pattern has to be an array that can be
    // changed.
    char pattern[] = "/tmp/wimbrel-finder-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    // The first name would pass for a disk image by its extension, whatever its case, and must not
    // do so here.
    for (const char* name : {"Report.DMG", "report.dmg.txt", "notes.txt"}) {
        const std::string path = folder + "/" + name;
        FILE* file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
        CFileSpec spec(path, false);
        // Start at 1, so the zeros below must have been written by the getter.
        unsigned long type = 1, creator = 1;
        spec.SetFileTypeCreator(0x64696D67, 0x64646472); // 'dimg', 'ddsk'
        spec.GetFileTypeCreator(&type, &creator);
        EXPECT_EQ(type, 0u) << name;
        EXPECT_EQ(creator, 0u) << name;
        spec.SetFileLabel(9);
        EXPECT_EQ(spec.GetFileLabel(), 0u) << name;
        std::string display;
        spec.GetDisplayFileName(&display);
        EXPECT_EQ(display, name);
        EXPECT_FALSE(spec.IsDiskImage()) << name;
        EXPECT_FALSE(spec.IsAlias()) << name;
        // The folder has to be empty for the rmdir after the loop.
        std::remove(path.c_str());
    }
    rmdir(pattern);
}

// A file system mounted over another at the same place is one volume: the
// one on top.
TEST(FileSpec, StackedMountsAreOneVolume)
{
    // The layout is that of Linux mountinfo: the first two numbers are the mount and its parent,
    // the fifth field is the place, and type and source follow the dash. Mount 40 has 30 as its
    // parent and the same place, so it lies on top of it; 42 covers 31 in the same way.
    std::istringstream table(
        "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n"
        "30 22 0:30 / /dev/pts rw - devpts devpts rw\n"
        "31 22 0:31 / /dev/shm rw - tmpfs shm rw\n"
        "40 30 0:40 / /dev/pts rw - devpts devpts2 rw\n"
        "41 22 0:41 / /mnt/a\\040b rw - nfs host:/x rw\n"
        "42 31 0:42 / /dev/shm rw - tmpfs shm2 rw\n");
    const std::vector<MountEntry> mounts = ParseMountTable(table);
    std::vector<std::string> listed;
    for (const MountEntry& m : mounts)
        listed.push_back(m.mountPoint + "=" + m.source);
    // Of each stacked pair just the upper one is left, and the octal escape \040 in the table has
    // become a space.
    EXPECT_EQ(listed, (std::vector<std::string>{"/=/dev/sda1", "/dev/pts=devpts2", "/dev/shm=shm2",
                                                 "/mnt/a b=host:/x"}));
    // Only disks and shares are browsed.
    std::vector<std::string> browsable;
    for (const MountEntry& m : mounts)
        if (IsBrowsableMount(m))
            browsable.push_back(m.mountPoint + "=" + m.type);
    // The devpts and tmpfs entries are mounts too but hold nothing to browse.
    EXPECT_EQ(browsable, (std::vector<std::string>{"/=ext4", "/mnt/a b=nfs"}));
}

TEST(FileSpecIterator, ListsEntriesOnce)
{
    ScratchFolder scratch;
    // FF and FE do not occur in UTF-8, but Linux takes nearly any bytes as a name, so the iterator
    // has to pass them on.
    const std::string invalid = "bad\xFF\xFEname";
    for (const std::string name : {"a", "b.txt", ".hidden", "caf\xC3\xA9"})
        WriteBytes(scratch / name, "x");
    WriteBytes(scratch / invalid, "invalid name");
    ASSERT_EQ(mkdir((scratch / "sub").c_str(), 0700), 0);

    std::set<std::string> names;
    CFileSpecIterator it(CFileSpec(scratch.Path(), false));
    CFileSpec entry;
    while (it.Next(&entry)) {
        // An entry with an empty name would stand for the folder itself. The names below show that
        // "." and ".." are left out as well, while hidden files are listed.
        EXPECT_NE(entry.FullPath8bit(), scratch.Path() + "/");
        EXPECT_TRUE(entry.Exist()) << entry.FullPath8bit();
        names.insert(entry.FileName8bit());
    }
    EXPECT_EQ(names, (std::set<std::string>{"a", "b.txt", ".hidden", "caf\xC3\xA9", invalid, "sub"}));
    // Asking again after the end gives false once more.
    EXPECT_FALSE(it.Next(&entry));

    // The faithful name opens the file.
    CFileSpec odd(CFileSpec(scratch.Path(), false), invalid, false);
    EXPECT_EQ(ReadBytes(odd.FullPath8bit()), "invalid name");
    EXPECT_EQ(odd.GetFileSize(), 12);
}

TEST(FileSpecIterator, EmptyFolderAndNonFolder)
{
    ScratchFolder scratch;
    CFileSpecIterator empty(CFileSpec(scratch.Path(), false));
    CFileSpec entry;
    EXPECT_FALSE(empty.Next(&entry));

    WriteBytes(scratch / "file", "x");
    CFileSpecIterator onFile(CFileSpec(scratch / "file", false));
    // The two failures come at different times: a path that is no folder is reported by the first
    // Next, a missing one already by the constructor.
    EXPECT_TRUE(ThrowsFile([&] { onFile.Next(&entry); }, 3, 5));
    EXPECT_TRUE(ThrowsFile([&] { CFileSpecIterator missing(CFileSpec(scratch / "none", false)); }, 2, 5));
}

TEST(FileSpec, StreamForms)
{
    CFileSpec base(std::string("/data/index"), false);
    // A path below the base is stored relative to it. "/data/indexed" merely starts with the same
    // letters and stays whole, as does the base itself.
    struct Case {
        const char* path;
        const char* stored;
    } cases[] = {
        {"/data/index/docs/a.txt", "docs/a.txt"},
        {"/data/indexed/a.txt", "/data/indexed/a.txt"},
        {"/data/index", "/data/index"},
        {"/elsewhere/b", "/elsewhere/b"},
    };
    for (const Case& c : cases) {
        membinstream stream;
        CFileSpec spec(std::string(c.path), false);
        spec.GetBasicImp()->WriteToStream(stream, base);
        stream.SetCursorPos(0, basic_binstream::kFromStart);
        // Reads the raw string first to see what was stored, then goes back and reads the same
        // bytes as a spec. Writer and reader must use the same base, or a relative path would come
        // back under another folder.
        ustring stored;
        stream >> stored;
        EXPECT_EQ(EncodePathUTF8(stored), c.stored);
        stream.SetCursorPos(0, basic_binstream::kFromStart);
        CFileSpec back;
        back.GetBasicImp()->ReadFromStream(stream, base);
        EXPECT_EQ(back.FullPath8bit(), c.path);
    }
    membinstream stream;
    // The stream operators take no base, and the path still comes back whole.
    stream << CFileSpec(std::string("/x/y"), false);
    stream.SetCursorPos(0, basic_binstream::kFromStart);
    CFileSpec back;
    stream >> back;
    EXPECT_EQ(back.FullPath8bit(), "/x/y");
}

TEST(FileSpec, CopiesAndEquality)
{
    CFileSpec a(std::string("/a/b"), false);
    CFileSpec b(a);
    EXPECT_TRUE(a == b);
    // A copy counts as changed from the start, while the spec made without arguments below does
    // not.
    EXPECT_TRUE(b.Changed());
    b = CFileSpec(std::string("/a/c"), false);
    EXPECT_FALSE(a == b);
    EXPECT_FALSE(CFileSpec().Changed());
    // A spec built from another's inner object equals it, though the two are separate objects: the
    // path decides.
    EXPECT_TRUE(CFileSpec(*a.GetImp()) == a);
}

}  // namespace
