// Property lists and preference domains.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "foundation/settings/preferences.h"
#include "foundation/settings/propertylist.h"
#include "foundation/tests/support/scoped_env.h"

namespace {

namespace fs = std::filesystem;

// Checks the property list parser and writer on text in memory, then the preference domains stored
// as such lists. The domain tests point XDG_CONFIG_HOME at a temporary folder, write raw files
// there, and read them back both through CPreferences and as plain text. Changes made on a
// CPreferences object are expected in the file after Synchronize, so the tests check them with a
// newly made object. The last test forks a second process to interleave two writers of one domain.
const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";

// Puts the XML header and the plist element around a body, so a case states only what differs. The
// body is not escaped or checked, which lets the refusal cases pass broken markup through it.
std::string Plist(const std::string& body)
{
    return std::string(kHeader) + "<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

TEST(PropertyList, ReadsEveryKindAndWritesItBack)
{
    // The order of the keys matters: the checks below reach values by position, so Name is item 0,
    // When is item 6 and Nested is item 9. A key added in the middle shifts those behind it.
    const std::string text = Plist(
        "<dict>\n"
        "\t<key>Name</key>\n\t<string>R&amp;D &lt;main&gt; caf\xc3\xa9</string>\n"
        "\t<key>Empty</key>\n\t<string></string>\n"
        "\t<key>Count</key>\n\t<integer>-42</integer>\n"
        "\t<key>Ratio</key>\n\t<real>0.5</real>\n"
        "\t<key>On</key>\n\t<true/>\n"
        "\t<key>Off</key>\n\t<false/>\n"
        "\t<key>When</key>\n\t<date>2009-03-14T09:05:07Z</date>\n"
        "\t<key>Blob</key>\n\t<data>AAEC</data>\n"
        "\t<key>List</key>\n\t<array>\n\t\t<string>a</string>\n\t\t<integer>1</integer>\n\t</array>\n"
        "\t<key>Nested</key>\n\t<dict>\n\t\t<key>Inner</key>\n\t\t<array/>\n\t</dict>\n"
        "</dict>");
    PropertyListValue value;
    ASSERT_TRUE(ParsePropertyList(text, value));
    // A dictionary keeps its names in keys and its values in items, the two matched by index; an
    // array uses items alone. The kind, size and position checks below rest on that layout.
    ASSERT_EQ(value.kind, PropertyListValue::kDict);
    ASSERT_EQ(value.keys.size(), 10u);
    EXPECT_EQ(value.items[0].text, "R&D <main> caf\xc3\xa9");
    EXPECT_EQ(value.items[1].text, "");
    EXPECT_EQ(value.items[2].kind, PropertyListValue::kInteger);
    EXPECT_TRUE(value.items[4].boolean);
    EXPECT_FALSE(value.items[5].boolean);
    EXPECT_EQ(value.items[6].kind, PropertyListValue::kDate);
    EXPECT_EQ(value.items[8].items.size(), 2u);
    EXPECT_EQ(value.items[9].keys[0], "Inner");

    // Written and read again, nothing changes.
    PropertyListValue again;
    // The comparison is between two formatted texts, not with the input, so the writer may lay
    // things out differently from the literal above. Comparing item 0 as well shows that the
    // escaped characters come back as the same text.
    ASSERT_TRUE(ParsePropertyList(FormatPropertyList(value), again));
    EXPECT_EQ(FormatPropertyList(again), FormatPropertyList(value));
    EXPECT_EQ(again.items[0].text, value.items[0].text);
}

TEST(PropertyList, RefusesWhatIsNotAPropertyList)
{
    // A hundred arrays, each properly closed, make well-formed XML. This case is therefore refused
    // for its nesting alone and guards a limit on depth.
    std::string deep;
    for (int i = 0; i < 100; ++i)
        deep += "<array>";
    for (int i = 0; i < 100; ++i)
        deep += "</array>";
    const std::string cases[] = {
        "",
        "not xml at all",
        "<?xml version=\"1.0\"?><other/>",
        Plist(""),
        Plist("<dict><key>A</key></dict>"),            // key without a value
        Plist("<dict><string>x</string><string>y</string></dict>"),  // value where a key belongs
        Plist("<unknown/>"),
        Plist("<dict><key>A</key><string>unclosed</dict>"),
        Plist(deep),
        Plist("<string>a\xfe\xff</string>"),  // bytes that never occur in UTF-8
    };
    for (const auto& text : cases) {
        PropertyListValue value;
        // The marker shows that a failed parse leaves the caller's value as it was, even when the
        // error comes late, as in the unclosed string after a valid key.
        value.text = "untouched";
        EXPECT_FALSE(ParsePropertyList(text, value)) << text;
        EXPECT_EQ(value.text, "untouched");
    }
}

class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wimbrel-prefs-XXXXXX";
        mFolder = mkdtemp(pattern);
        // Has to be set before a test makes its CPreferences, as the tests expect the domain files
        // directly in this folder.
        mConfigEnv.emplace("XDG_CONFIG_HOME", mFolder.c_str());
    }
    void TearDown() override
    {
        // The override ends before the folder it names is deleted.
        mConfigEnv.reset();
        // With an error code, remove_all reports a failed removal instead of throwing, so
        // leftovers in /tmp do not fail a test.
        std::error_code ignored;
        fs::remove_all(mFolder, ignored);
    }
    void WriteDomain(const std::string& domain, const std::string& text)
    {
        std::ofstream(mFolder / (domain + ".plist")) << text;
    }
    std::string ReadDomain(const std::string& domain)
    {
        std::ifstream in(mFolder / (domain + ".plist"));
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    fs::path mFolder;
    std::optional<ScopedEnv> mConfigEnv;
};

TEST_F(PreferencesTest, MissingDomainHasNoKeys)
{
    CPreferences preferences("com.velmor.Wimbrel");
    std::string text = "x";
    bool flag = true;
    EXPECT_FALSE(preferences.GetString("Anything", text));
    EXPECT_FALSE(preferences.GetBool("Anything", flag));
    // Asking for a missing domain must not create its file.
    EXPECT_FALSE(fs::exists(mFolder / "com.velmor.Wimbrel.plist"));
}

TEST_F(PreferencesTest, ValuesSurviveSynchronizeWithForeignKeys)
{
    // A date and a nested dictionary with a real, which the test never sets. They must still be in
    // the file after other keys are written, so Synchronize cannot write just the keys it was
    // given.
    WriteDomain("com.velmor.Wimbrel", Plist("<dict><key>Since</key><date>2009-03-14T09:05:07Z</date>"
                                            "<key>Deep</key><dict><key>A</key><real>1.5</real></dict></dict>"));
    {
        CPreferences preferences("com.velmor.Wimbrel");
        preferences.SetString("relaunchAppName", "Steward");
        preferences.SetBool("dontQuitApp", true);
        preferences.SetInteger("DisabledMDImportersDefaultVersion", 3);
        preferences.SetStringArray("DisabledMDImporters", {"One", "Two & Three"});
        // The result is checked inside the block, so the first object is gone before the second
        // one reads the domain. What the second one finds can then come only from the file.
        ASSERT_TRUE(preferences.Synchronize());
    }
    CPreferences again("com.velmor.Wimbrel");
    std::string name;
    bool flag = false;
    long long number = 0;
    std::vector<std::string> list;
    EXPECT_TRUE(again.GetString("relaunchAppName", name));
    EXPECT_EQ(name, "Steward");
    EXPECT_TRUE(again.GetBool("dontQuitApp", flag));
    EXPECT_TRUE(flag);
    EXPECT_TRUE(again.GetInteger("DisabledMDImportersDefaultVersion", number));
    EXPECT_EQ(number, 3);
    EXPECT_TRUE(again.GetStringArray("DisabledMDImporters", list));
    EXPECT_EQ(list, (std::vector<std::string>{"One", "Two & Three"}));
    EXPECT_FALSE(again.GetString("dontQuitApp", name)) << "a bool is not a string";

    const std::string text = ReadDomain("com.velmor.Wimbrel");
    // Looked for in the raw text, because the forms matter too: the date has to keep its exact
    // spelling and the real must not become 1.50 or an integer.
    EXPECT_NE(text.find("<date>2009-03-14T09:05:07Z</date>"), std::string::npos);
    EXPECT_NE(text.find("<real>1.5</real>"), std::string::npos);

    again.Remove("relaunchAppName");
    ASSERT_TRUE(again.Synchronize());
    EXPECT_FALSE(CPreferences("com.velmor.Wimbrel").GetString("relaunchAppName", name));
}

TEST_F(PreferencesTest, BooleanForms)
{
    // Accepted as booleans are the two boolean elements, the integers 1 and 0, and the strings YES
    // and no. A real is refused even at 1.0, and so is an integer with trailing letters: 12abc is
    // not read as 12.
    WriteDomain("bools", Plist("<dict>"
                               "<key>T</key><true/><key>F</key><false/>"
                               "<key>One</key><integer>1</integer><key>Zero</key><integer>0</integer>"
                               "<key>Yes</key><string>YES</string><key>No</key><string>no</string>"
                               "<key>Real</key><real>1.0</real><key>Junk</key><integer>12abc</integer>"
                               "</dict>"));
    CPreferences preferences("bools");
    struct Case {
        const char* key;
        bool found;
        bool value;
    } cases[] = {{"T", true, true},       {"F", true, false},    {"One", true, true},
                 {"Zero", true, false},   {"Yes", true, true},   {"No", true, false},
                 {"Real", false, false},  {"Junk", false, false}, {"Missing", false, false}};
    for (const auto& c : cases) {
        bool value = false;
        EXPECT_EQ(preferences.GetBool(c.key, value), c.found) << c.key;
        // The value is compared just for keys that were found; for the others the test asks
        // nothing of it.
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.key;
        }
    }
}

TEST_F(PreferencesTest, DamagedDomainIsKeptAsideNotOverwritten)
{
    // Cut off after a key, so the parse fails and the domain reads as having no keys, A included.
    WriteDomain("broken", "<plist><dict><key>A</key>");
    CPreferences preferences("broken");
    std::string value;
    EXPECT_FALSE(preferences.GetString("A", value));
    preferences.SetString("B", "b");
    ASSERT_TRUE(preferences.Synchronize());
    // The unreadable file is expected under its old name with .damaged appended, byte for byte,
    // while broken.plist is written anew and holds B.
    EXPECT_EQ(std::ifstream(mFolder / "broken.plist.damaged").good(), true);
    std::ifstream kept(mFolder / "broken.plist.damaged");
    std::string keptText((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>());
    EXPECT_EQ(keptText, "<plist><dict><key>A</key>");
    EXPECT_TRUE(CPreferences("broken").GetString("B", value));
}

// Two programs of the user hold one domain at once, each having read it
// before the other wrote (the other one here a process of its own, which
// writes in between). What each set or removed is in the file once both
// wrote; what neither touched stays as the file had it.
TEST_F(PreferencesTest, TwoProgramsWritingOneDomainKeepEachOnesChanges)
{
    const std::string domain = "com.velmor.Seeker";
    using Change = std::function<void(CPreferences&)>;
    auto set = [](const char* key, const char* value) -> Change {
        // Copies the two pointers, not the characters. That suffices because every call below
        // passes string literals, which live as long as the program.
        return [=](CPreferences& preferences) { preferences.SetString(key, value); };
    };
    auto remove = [](const char* key) -> Change {
        return [=](CPreferences& preferences) { preferences.Remove(key); };
    };
    const std::string usual =
        Plist("<dict><key>Kept</key><string>k</string><key>Gone</key><string>g</string></dict>");
    const std::string damaged = "<plist><dict><key>Kept</key>";
    // The starting text is held by reference, so that the end of the loop can tell by address
    // which rows began with the damaged file. Making it a copy would break that comparison.
    const struct {
        const char* name;
        const std::string& before;
        Change mine;   // made here, written last
        Change other;  // made and written by the other process
        std::map<std::string, std::string> expected;  // "" for no such key
    } cases[] = {
        {"each adds a key", usual, set("A", "a"), set("B", "b"),
         {{"A", "a"}, {"B", "b"}, {"Kept", "k"}, {"Gone", "g"}}},
        {"one removes, the other adds", usual, remove("Gone"), set("B", "b"),
         {{"B", "b"}, {"Kept", "k"}, {"Gone", ""}}},
        {"the other changes a key read here", usual, set("A", "a"), set("Kept", "k2"), {{"A", "a"}, {"Kept", "k2"}}},
        {"the other removes a key read here", usual, set("A", "a"), remove("Kept"), {{"A", "a"}, {"Kept", ""}}},
        {"both set one key: the later write holds", usual, set("A", "mine"), set("A", "other"), {{"A", "mine"}}},
        // The other keeps the damaged file aside and writes a new one: that
        // one is not taken for damaged here.
        {"both read a damaged domain", damaged, set("A", "a"), set("B", "b"), {{"A", "a"}, {"B", "b"}, {"Kept", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous row left, including a .damaged file, which would otherwise be
        // counted again at the end of this row.
        for (const auto& entry : fs::directory_iterator(mFolder))
            fs::remove(entry.path());
        WriteDomain(domain, c.before);
        // Made and changed before the fork, so this side works from the state ahead of the other's
        // write. In the row that removes Gone, the other process writes Kept, Gone and B;
        // Synchronize here must then drop Gone yet keep B, which this object never read.
        CPreferences mine(domain);
        c.mine(mine);
        const pid_t other = fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            CPreferences theirs(domain);
            c.other(theirs);
            // Leaves the child without running the fixture's TearDown or the rest of the tests,
            // which belong to the parent. A normal return would delete the folder the parent still
            // uses. The exit status carries the result of Synchronize back.
            _exit(theirs.Synchronize() ? 0 : 1);
        }
        int status = 0;
        // Waiting fixes the order: the other's write is complete before this side writes, which is
        // why "mine" wins when both set A.
        ASSERT_EQ(waitpid(other, &status, 0), other);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ASSERT_TRUE(mine.Synchronize());
        const CPreferences now(domain);
        for (const auto& [key, value] : c.expected) {
            std::string found;
            // An expected empty text stands for a missing key. GetString must then return false
            // and leave found empty, so both checks work for either kind of entry.
            EXPECT_EQ(now.GetString(key, found), !value.empty()) << key << "\n" << ReadDomain(domain);
            EXPECT_EQ(found, value) << key;
        }
        // Only the damaged file is kept aside, once.
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(mFolder))
            if (entry.path().filename().string().find(".damaged") != std::string::npos)
                aside.push_back(entry.path().filename().string());
        // Compares addresses, not texts: one file aside for the row that started from the damaged
        // domain, none for the others. Two would mean that the second writer had also set aside
        // the good file written by the first.
        EXPECT_EQ(aside.size(), &c.before == &damaged ? 1u : 0u) << ::testing::PrintToString(aside);
    }
}

}  // namespace
