/*
 * Runs the starter's command line parser in-process and checks its outcome, the options it fills
 * in and the errors it reports. The tests go through one helper that turns a list of strings into
 * argc and argv, except the last, which checks the usage text and the program name directly. Tests
 * of @FILE values write real files into a scratch folder, because the parser judges a file's mode
 * and type as well as its text. Where an options object is used for two parses, that is
 * deliberate: it shows what a later parse does with the earlier values.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/tests/support/file_test_support.h"
#include "starter/startercommandline.h"

namespace {

// Takes the arguments by value so that it can put the program name in front without touching the
// caller's list. Options are passed straight through, not reset here, so what a reused object
// holds afterwards is the parser's doing.
StarterCommandLine Parse(std::vector<std::string> arguments, StarterOptions& options,
                         std::vector<std::string>* errors = nullptr)
{
    arguments.insert(arguments.begin(), "/usr/bin/warden");
    std::vector<const char*> argv;
    // The pointers borrow the strings' own buffers, so arguments must not change after this loop.
    // No null pointer ends the array: the parser has to stay within the count it is given.
    for (const std::string& argument : arguments)
        argv.push_back(argument.c_str());
    std::vector<std::string> found;
    const StarterCommandLine outcome =
        ParseStarterCommandLine(static_cast<int>(argv.size()), argv.data(), options, found);
    if (errors)
        *errors = found;
    return outcome;
}

TEST(StarterCommandLineTest, OutcomeOfEachForm)
{
    struct Case {
        std::vector<std::string> arguments;
        StarterCommandLine outcome;
    };
    // Pairs on either side of a limit fix where it lies: port 65535 runs and 65536 is bad,
    // autostart "1" runs and "01" is bad. An empty port value is accepted, but a missing one is
    // not. Help wins over a valid option after it, yet an unknown option turns even "-h" into a
    // bad command line.
    const Case cases[] = {
        {{}, StarterCommandLine::kRun},
        {{"-PORT", "5000"}, StarterCommandLine::kRun},
        {{"-port", ""}, StarterCommandLine::kRun},
        {{"-port", "12a"}, StarterCommandLine::kBad},
        {{"-port", "65535"}, StarterCommandLine::kRun},
        {{"-port", "65536"}, StarterCommandLine::kBad},
        {{"-port", "70000"}, StarterCommandLine::kBad},
        {{"-port", "99999999999999999999"}, StarterCommandLine::kBad},
        {{"-port"}, StarterCommandLine::kBad},
        {{"-firstport", "6000", "-lastport", "5000"}, StarterCommandLine::kBad},
        {{"-autostart", "0"}, StarterCommandLine::kRun},
        {{"-autostart", "1"}, StarterCommandLine::kRun},
        {{"-autostart", "01"}, StarterCommandLine::kBad},
        {{"-autostart", "yes"}, StarterCommandLine::kBad},
        {{"-login", "a", "-pass", "secret"}, StarterCommandLine::kRun},
        {{"-login", "a", "-pass", ""}, StarterCommandLine::kBad},
        {{"-login", "a", "-pw", "secret"}, StarterCommandLine::kBad},
        {{"-login", "a"}, StarterCommandLine::kBad},
        {{"-psn_0_12345"}, StarterCommandLine::kRun},
        {{"-quit", "-quitorphan", "-launch"}, StarterCommandLine::kRun},
        {{"-h", "-port", "5000"}, StarterCommandLine::kHelp},
        {{"--help"}, StarterCommandLine::kHelp},
        {{"/?"}, StarterCommandLine::kHelp},
        {{"-h", "-bogus"}, StarterCommandLine::kBad},
        {{"-bogus"}, StarterCommandLine::kBad},
    };
    for (const Case& c : cases) {
        // New for each case, so no port or login from one row can influence the next.
        StarterOptions options;
        std::string shown;
        // The brackets make an empty argument visible in a failure message: {"-port", ""} shows as
        // " [-port] []".
        for (const std::string& argument : c.arguments)
            shown += " [" + argument + "]";
        EXPECT_EQ(Parse(c.arguments, options), c.outcome) << shown;
    }
}

TEST(StarterCommandLineTest, OptionsActInOrderAndKeepTheirCase)
{
    StarterOptions options;
    // Option names match in any case ("-Login", "-PASS") while values keep theirs. The key is
    // given twice and the later one, "K2", must win.
    ASSERT_EQ(Parse({"-port", "5000", "-lastport", "5010", "-Login", "Admin", "-PASS", "PassWord", "-localloginkey",
                     "k1", "-localloginkey", "K2", "-autostart", "0", "-quitorphan"},
                    options),
              StarterCommandLine::kRun);
    // The first port of the range comes from -port and the last from -lastport, giving 5000 to
    // 5010.
    EXPECT_EQ(options.portRangeFirst, 5000);
    EXPECT_EQ(options.portRangeLast, 5010);
    EXPECT_TRUE(options.portGiven);
    EXPECT_EQ(options.adminLogin, "Admin");
    EXPECT_EQ(options.adminPassword, "PassWord");
    EXPECT_EQ(options.localLoginKey, "K2");
    EXPECT_TRUE(options.autoStartGiven);
    EXPECT_TRUE(options.disableLaunchAtStartup);
    EXPECT_TRUE(options.quitOrphan);
    EXPECT_FALSE(options.quitAfterStart);

    // Parses again into the same object. The first command line had -lastport, this one has not,
    // so lastPortGiven must be false: nothing of the earlier parse may show through.
    ASSERT_EQ(Parse({"-firstport", "7000"}, options), StarterCommandLine::kRun);
    EXPECT_TRUE(options.firstPortGiven);
    EXPECT_FALSE(options.lastPortGiven);
}

TEST(StarterCommandLineTest, SecretsFromPrivateFiles)
{
    ScratchFolder folder;
    const std::string key = folder / "key";
    WriteBytes(key, "the-key\nignored second line\n");
    chmod(key.c_str(), 0600);
    const std::string password = folder / "password";
    // Both characters of the CR LF end are dropped, while the space inside the password stays.
    WriteBytes(password, "pa ss\r\n");
    chmod(password.c_str(), 0600);

    StarterOptions options;
    ASSERT_EQ(Parse({"-localloginkey", "@" + key, "-login", "admin", "-pass", "@" + password}, options),
              StarterCommandLine::kRun);
    EXPECT_EQ(options.localLoginKey, "the-key");
    EXPECT_EQ(options.adminPassword, "pa ss");

    // Readable by others, a link, missing, or empty as a password: refused,
    // and the reason never shows the secret.
    const std::string shared = folder / "shared";
    WriteBytes(shared, "open-secret\n");
    chmod(shared.c_str(), 0644);
    const std::string link = folder / "link";
    // The link points to the key file that was accepted above, so being a link is the only reason
    // left to refuse it.
    ASSERT_EQ(symlink(key.c_str(), link.c_str()), 0);
    const std::string empty = folder / "empty";
    // The file has one byte, but its first line is empty, which counts as an empty password.
    WriteBytes(empty, "\n");
    chmod(empty.c_str(), 0600);
    const std::vector<std::vector<std::string>> refused = {
        {"-localloginkey", "@" + shared},
        {"-localloginkey", "@" + link},
        {"-localloginkey", "@" + (folder / "missing")},
        {"-localloginkey", "@" + folder.Path()},
        {"-login", "admin", "-pass", "@" + empty},
    };
    // The options still hold "the-key" from the successful parse when the loop starts, so the last
    // check also proves that a refused command line leaves no earlier key behind.
    for (const auto& arguments : refused) {
        std::vector<std::string> errors;
        EXPECT_EQ(Parse(arguments, options, &errors), StarterCommandLine::kBad) << arguments[1];
        // Must stop the test here, as errors[0] is read next.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors[0].find("open-secret"), std::string::npos);
        EXPECT_TRUE(options.localLoginKey.empty());
    }
}

// The key file's second line names the launcher when it is a process ID;
// the key is its first line all the same, and a key given as text, or a file
// of one line (an older client's), names none.
TEST(StarterCommandLineTest, TheKeyFilesSecondLineNamesTheLauncher)
{
    ScratchFolder folder;
    struct Case {
        const char* name;
        const char* text;  // the key file; null: the key given as text
        int launcher;
    };
    // Only an unsigned number that fits a process ID, alone on line two, counts. 99999999999 is
    // beyond a 32-bit int (2147483647) and gives 0, and in "the-key\n\n4321\n" the number is on
    // line three, so it gives 0 too.
    const Case cases[] = {
        {"a process ID", "the-key\n4321\n", 4321},
        {"a process ID after CR LF, no line end after it", "the-key\r\n4321", 4321},
        {"a process ID after CR", "the-key\r4321\r", 4321},
        {"one line", "the-key\n", 0},
        {"one line without its end", "the-key", 0},
        {"words", "the-key\nignored second line\n", 0},
        {"a signed number", "the-key\n-4321\n", 0},
        {"a number past any process ID", "the-key\n99999999999\n", 0},
        {"an empty second line, a third", "the-key\n\n4321\n", 0},
        {"the key as text", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string value = "the-key";
        if (c.text) {
            const std::string key = folder / "key";
            WriteBytes(key, c.text);
            chmod(key.c_str(), 0600);
            value = "@" + key;
        }
        StarterOptions options;
        // An unusable second line is no error: the parse still runs and merely names no launcher.
        ASSERT_EQ(Parse({"-quitorphan", "-localloginkey", value}, options), StarterCommandLine::kRun);
        EXPECT_EQ(options.localLoginKey, "the-key");
        EXPECT_EQ(options.launcherPID, c.launcher);
    }
}

// Each bad command line is told by the one error that names what is missing
// or wrong.
TEST(StarterCommandLineTest, EachErrorNamesTheOptionAndWhatItLacks)
{
    const struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{"-pass", "pw"}, "-pass needs -login and a login name before it"},
        {{"-pass", "pw", "-port", "0"}, "-pass needs -login and a login name before it"},
        {{"-login", "boss"}, "-login needs a login name, then -pass and the password (or -pass @FILE)"},
        {{"-login", "boss", "-pw", "x"}, "-login needs a login name, then -pass and the password (or -pass @FILE)"},
        {{"-port"}, "-port needs a value"},
        {{"-localloginkey"}, "-localloginkey needs a value"},
        {{"-autostart"}, "-autostart needs a value"},
        {{"-bogus"}, "unknown option: -bogus"},
        // A mistyped option's value is its own, not a second unknown option.
        {{"-prot", "5"}, "unknown option: -prot"},
        {{"-prot", "5", "-launch"}, "unknown option: -prot"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.front());
        StarterOptions options;
        std::vector<std::string> errors;
        EXPECT_EQ(Parse(c.arguments, options, &errors), StarterCommandLine::kBad);
        // Compares the whole list, so a second, follow-on error fails the case just as a wrong
        // text does.
        EXPECT_EQ(errors, std::vector<std::string>{c.error});
    }
}

TEST(StarterCommandLineTest, UsageNamesTheProgramAsTyped)
{
    const std::string usage = StarterUsageText(StarterProgramName("/opt/wimbrel/bin/warden"));
    // Searching backwards from position 0 can match only at the very start, so this tests a
    // prefix.
    EXPECT_EQ(usage.rfind("usage: warden [options...]\n", 0), 0u);
    // Adding or removing a usage line changes this count; the process test of "-h" expects the
    // same 22.
    EXPECT_EQ(std::count(usage.begin(), usage.end(), '\n'), 22);
    EXPECT_NE(usage.find("-pass @FILE"), std::string::npos) << usage;
    // What it does by default: its port, its log, when an index starts.
    for (const char* told : {"on port 50000\nunless -port", "listens on 127.0.0.1", "WimbrelStarter.log", "with -launch"})
        EXPECT_NE(usage.find(told), std::string::npos) << told << "\n" << usage;
    // Backslashes separate folders too and the ".exe" ending is dropped, whatever system the test
    // runs on.
    EXPECT_EQ(StarterProgramName("C:\\Wimbrel\\Drover.exe"), "Drover");
}

}  // namespace
