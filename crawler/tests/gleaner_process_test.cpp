// test-labels: tsan
// The gleaner program as its indexer runs it: params file, result file,
// the link's handshake and commands, bad input, signals.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <memory>

#include "crawler/tests/support/gleanerprocess_support.h"
#include "foundation/tests/support/process_test_support.h"
#include "foundation/tests/support/xmltree.h"
#include "foundation/net/crawlerlink.h"

namespace {

constexpr char kWelcome[] = "Welcome to Gleaner\n1.1\n";
constexpr char kSeparator[] = "-----------------------------------------------------------------------\n";

class GleanerProcessTest : public ::testing::Test {
protected:
    // Params with a free port, start, the port published.
    unsigned short Launch(const std::string& portLine = "0")
    {
        world.WriteParams(portLine);
        world.Start();
        const auto port = world.WaitForPort();
        if (!port)
            ADD_FAILURE() << "no result file";
        return port.value_or(0);
    }

    GleanerWorld world;
};

TEST_F(GleanerProcessTest, ServesTheLinkAndStopsWhenItCloses)
{
    const unsigned short port = Launch();
    ASSERT_NE(port, 0);
    EXPECT_EQ(ReadBytes(world.ResultPath()).size(), 2u);
    EXPECT_FALSE(PathExists(world.ParamsPath()));
    struct stat st;
    ASSERT_EQ(lstat(world.ResultPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    LinkClient client(port);
    EXPECT_EQ(client.Handshake(), kWelcome);

    // An unknown element gets nothing: the next answer is the Extract's.
    client.SendCommand(CrawlerCommand::crawlerCommand, {EmptyCommand("NoSuchCommand")});
    client.SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand("/nonexistent")});
    Tree root(client.ReceiveResult());
    ASSERT_TRUE(root);
    EXPECT_STREQ(mxmlGetElement(root.get()), CrawlerCommand::extractorResult);
    mxml_node_t* content = ResultElement(root.get());
    ASSERT_TRUE(content);
    EXPECT_STREQ(mxmlGetElement(content), CrawlerCommand::fileContent);
    EXPECT_EQ(ChildText(content, CrawlerCommand::fileContentPath), "/nonexistent");
    for (const char* field : {CrawlerCommand::fileContentContent, CrawlerCommand::fileContentTitle,
                              CrawlerCommand::fileContentPeople, CrawlerCommand::fileContentKeywords,
                              CrawlerCommand::fileContentOtherMetadata, CrawlerCommand::fileContentTags,
                              CrawlerCommand::fileContentLanguage, CrawlerCommand::fileContentDisplayName})
        EXPECT_EQ(ChildText(content, field), "") << field;
    EXPECT_FALSE(ChildText(content, CrawlerCommand::fileContentDate));

    client.Close();
    EXPECT_EQ(world.WaitForExit(), 0);
    const std::string log = world.ReadLog();
    EXPECT_EQ(log.rfind(kSeparator, 0), 0u) << log;
    EXPECT_NE(log.find("Starting Crawler (pid="), std::string::npos) << log;
    const size_t stop = log.find("Stopping Crawler\n");
    ASSERT_NE(stop, std::string::npos) << log;
    EXPECT_EQ(log.substr(stop + std::strlen("Stopping Crawler\n")), kSeparator);
    EXPECT_EQ(log.find("EXCEPTION"), std::string::npos) << log;
}

TEST_F(GleanerProcessTest, CommandsOfOneDocumentAreAppliedInOrderUnderEitherRoot)
{
    LinkClient client(Launch());
    ASSERT_EQ(client.Handshake(), kWelcome);
    // Compressed commands are read; results always go out plain.
    client.SendCommand(CrawlerCommand::extractorCommand,
                       {ExtractCommand("/first"), StartCrawlingCommand(world.IndexFolder()),
                        EmptyCommand(CrawlerCommand::abortCrawling), ExtractCommand("/second")},
                       XMLHelper::kBZip2Compression);
    const std::string header = client.ReceiveHeaderLine();
    EXPECT_EQ(header.rfind("xml ", 0), 0u) << header;
    Tree first(XMLHelper::ReceiveXMLFromConnection(&client.Connection(), 20, header.c_str()));
    ASSERT_TRUE(first);
    EXPECT_EQ(ChildText(ResultElement(first.get()), CrawlerCommand::fileContentPath), "/first");
    // The session starts, meets the abort at its first item and still ends
    // with its CrawlingDone; the extraction queued after the abort follows.
    Tree second(client.ReceiveResult());
    ASSERT_TRUE(second);
    EXPECT_STREQ(mxmlGetElement(second.get()), CrawlerCommand::crawlerResult);
    EXPECT_STREQ(mxmlGetElement(ResultElement(second.get())), CrawlerCommand::crawlingDone);
    Tree third(client.ReceiveResult());
    ASSERT_TRUE(third);
    EXPECT_EQ(ChildText(ResultElement(third.get()), CrawlerCommand::fileContentPath), "/second");
}

TEST_F(GleanerProcessTest, ExtractsTextFilesThroughTheLink)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string content;
    };
    const Case cases[] = {
        {"bom.txt", "\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},
        {"utf16.txt", std::string("A\0", 2), "A"},
        {"latin1.txt", "caf\xE9", "caf\xC3\xA9"},
        {"controls.txt", std::string("ab\0c\fd\te", 8), "ab c d\te"},
        {"plain.c", "int main;", "int main;"},
    };
    LinkClient client(Launch());
    ASSERT_EQ(client.Handshake(), kWelcome);
    for (const Case& c : cases) {
        const std::string path = world.Scratch() / c.name;
        WriteBytes(path, c.bytes);
        client.SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(path)});
        Tree root(client.ReceiveResult());
        ASSERT_TRUE(root) << c.name;
        mxml_node_t* content = ResultElement(root.get());
        EXPECT_EQ(ChildText(content, CrawlerCommand::fileContentPath), path);
        std::string text;
        EXPECT_TRUE(XMLHelper::GetString(content, CrawlerCommand::fileContentContent, text)) << c.name;
        EXPECT_EQ(text, c.content) << c.name;
    }

    // The language of texts with and without a mark, in UTF-16 and UTF-8.
    const std::string english =
        "The harbour was quiet this morning. Two fishing boats came back before the sun rose, and the "
        "children of the village walked down to the water to watch the nets being pulled onto the shore. ";
    const std::string german =
        "Der Hafen war heute Morgen ruhig. Zwei Fischerboote kamen zur\xC3\xBC" "ck, bevor die Sonne aufging, und "
        "die Kinder des Dorfes gingen zum Wasser hinunter, um zuzusehen, wie die Netze an Land gezogen wurden. ";
    std::string english16, englishText, germanText;
    for (int i = 0; i < 8; ++i)
        englishText += english, germanText += german;
    for (char c : englishText)
        english16 += c, english16 += '\0';
    const struct {
        const char* name;
        std::string bytes;
        const char* language;
    } languages[] = {
        {"english-utf16.txt", english16, "en"},        {"english-utf16-mark.txt", "\xFF\xFE" + english16, "en"},
        {"german-utf8-mark.txt", "\xEF\xBB\xBF" + germanText, "de"}, {"german-utf8.txt", germanText, "de"},
        {"english-short.txt", english, "en"},
    };
    for (const auto& c : languages) {
        const std::string path = world.Scratch() / c.name;
        WriteBytes(path, c.bytes);
        client.SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(path)});
        Tree root(client.ReceiveResult());
        ASSERT_TRUE(root) << c.name;
        EXPECT_EQ(ChildText(ResultElement(root.get()), CrawlerCommand::fileContentLanguage), c.language) << c.name;
    }
}

TEST_F(GleanerProcessTest, RefusesPlantedParamsFiles)
{
    // A link in place of the params file, and a file of another user.
    const std::string target = world.Scratch() / "planted";
    WriteBytes(target, "0\nkind\n" + world.IndexFolder() + "\n");
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"link", [&] { ASSERT_EQ(symlink(target.c_str(), world.ParamsPath().c_str()), 0); }},
        {"another user's", [&] {
             world.WriteParams();
             ASSERT_EQ(chown(world.ParamsPath().c_str(), 65534, 65534), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) != "link" && geteuid() != 0)
            continue;  // only root can give a file away
        c.plant();
        world.Start();
        const auto port = world.WaitForPort();
        ASSERT_TRUE(port);
        EXPECT_FALSE(PathExists(world.ParamsPath()));
        { LinkClient client(*port); EXPECT_EQ(client.Handshake(), kWelcome); }
        EXPECT_EQ(world.WaitForExit(), 0);
        // Not read: no crawler log in the index folder; the target untouched.
        EXPECT_FALSE(PathExists(world.LogPath()));
        EXPECT_TRUE(PathExists(target));
        EXPECT_NE(ReadBytes(world.TemporaryLogPath()).find("Crawler::ReadParams exception:"), std::string::npos);
        std::filesystem::remove(world.ResultPath());
    }
}

// Each case starts a fresh gleaner and sends bytes after connecting.
struct BadLinkCase {
    const char* name;
    bool greet;          // send the right greeting first
    std::string bytes;   // then these
    bool closeAfter;     // then close our side
    bool logged = false; // the failure is logged as an exception
};

void PrintTo(const BadLinkCase& c, std::ostream* out) { *out << c.name; }

class GleanerBadLinkTest : public GleanerProcessTest, public ::testing::WithParamInterface<BadLinkCase> {};

TEST_P(GleanerBadLinkTest, EndsTheLinkAndTheProcess)
{
    const BadLinkCase& param = GetParam();
    LinkClient client(Launch());
    if (param.greet) {
        ASSERT_EQ(client.Handshake(), kWelcome);
    }
    client.SendRaw(param.bytes);
    if (param.closeAfter)
        client.Close();
    else
        EXPECT_TRUE(client.ClosedWithoutData());
    EXPECT_EQ(world.WaitForExit(), 0);
    const std::string log = world.ReadLog();
    EXPECT_NE(log.find("Stopping Crawler"), std::string::npos) << log;
    EXPECT_EQ(log.find("EXCEPTION") != std::string::npos, param.logged) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GleanerBadLinkTest,
    ::testing::Values(BadLinkCase{"GreetingWithTrailingBlank", false, "Hello Gleaner \n", false},
                      BadLinkCase{"WrongGreeting", false, "Hello Wimbrel\n", false},
                      BadLinkCase{"OverlongLine", false, std::string(1000, 'x') + "\n", false},
                      BadLinkCase{"NonHeaderLineAfterGreeting", true, "hello again\n", false},
                      BadLinkCase{"ZeroLength", true, "xml 0\n", false},
                      BadLinkCase{"NegativeLength", true, "xml -5\n", false},
                      BadLinkCase{"BodyCutShort", true, "xml 100\n<CrawlerCommand>", true},
                      BadLinkCase{"NotXML", true, "xml 5\nhello", false},
                      BadLinkCase{"OverTheRequestLimit", true, "xml 99999999\n", false, true},
                      BadLinkCase{"BadCompressedBody", true, "xml-bzip2 5\nhello", false, true}),
    [](const ::testing::TestParamInfo<BadLinkCase>& info) { return std::string(info.param.name); });

TEST_F(GleanerProcessTest, ClosesTheLinkWhenNoGreetingComes)
{
    LinkClient client(Launch());
    // The greeting is awaited 10 s; nothing may come before the close.
    EXPECT_TRUE(client.ClosedWithoutData(30));
    EXPECT_EQ(world.WaitForExit(), 0);
}

TEST_F(GleanerProcessTest, RefusesASocketOfAnotherUser)
{
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 || access("/bin/bash", X_OK) != 0)
        GTEST_SKIP() << "needs root, setpriv and bash to connect as another user";
    const unsigned short port = Launch();
    ASSERT_NE(port, 0);
    const std::string output = world.Scratch() / "foreign.out";
    const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) +
                               " || exit 3; printf 'Hello Gleaner\\n' >&3; timeout 20 cat <&3 > '" + output +
                               "'; exit 0";
    const std::string command =
        "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/bash -c \"" + script + "\"";
    // The output file must be writable by that user.
    chmod(world.Scratch().Path().c_str(), 0777);
    EXPECT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(ReadBytes(output), "");
    EXPECT_EQ(world.WaitForExit(), 0);
    EXPECT_NE(world.ReadLog().find("refused the connection"), std::string::npos) << world.ReadLog();
}

TEST_F(GleanerProcessTest, StopsOnSigtermWhileIdle)
{
    LinkClient client(Launch());
    ASSERT_EQ(client.Handshake(), kWelcome);
    world.Kill(SIGTERM);
    EXPECT_EQ(world.WaitForExit(), 0);
    const std::string log = world.ReadLog();
    const size_t term = log.find("SIGTERM\n");
    const size_t stop = log.find("Stopping Crawler\n");
    ASSERT_NE(term, std::string::npos) << log;
    ASSERT_NE(stop, std::string::npos) << log;
    EXPECT_LT(term, stop);
    EXPECT_EQ(log.substr(stop + std::strlen("Stopping Crawler\n")), kSeparator);
}

// The launcher killed outright while another process holds the indexer's
// end of the link open: the crawler sees its launcher gone and ends anyway.
TEST_F(GleanerProcessTest, EndsWhenItsLauncherIsGoneThoughTheLinkStaysOpen)
{
    world.WriteParams("0");
    // The shell starts gleaner as its child, then becomes the sleep.
    const std::string program = WIMBREL_BINARY_DIR "/bin/gleaner";
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>("\"$0\" & exec sleep 600"),
                    const_cast<char*>(program.c_str()), nullptr};
    pid_t launcher = 0;
    ASSERT_EQ(posix_spawn(&launcher, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    const auto port = world.WaitForPort();
    ASSERT_TRUE(port) << "no result file";
    LinkClient client(*port);
    ASSERT_EQ(client.Handshake(), kWelcome);

    kill(launcher, SIGKILL);
    waitpid(launcher, nullptr, 0);
    EXPECT_TRUE(client.ClosedWithoutData()) << world.ReadLog();
    const std::string log = world.ReadLog();
    EXPECT_NE(log.find("the indexer that launched the crawler is gone\n"), std::string::npos) << log;
    // Had it missed that, the end of this client would still end it.
}

// Where the orphans go to a process other than init (a service manager, a
// container's first process, here the test itself), the crawler still ends
// soon once its launcher is gone: gone before the crawler first looked (its
// parent is then that other process from the start), or gone while it
// serves. The params name the launcher; an older indexer's name none.
TEST_F(GleanerProcessTest, EndsSoonOnceItsLauncherIsGoneThoughOrphansGoToASubreaper)
{
    ScopedSubreaper subreaper;
    ASSERT_TRUE(subreaper.Set());
    const std::string program = WIMBREL_BINARY_DIR "/bin/gleaner";
    const std::string orphanStarter = world.Scratch() / "orphanstart";
    WriteOrphanStarter(orphanStarter, program);
    struct Case {
        const char* name;
        bool goneFirst;      // the launcher ends before the crawler starts
        bool namesLauncher;  // the params' fourth line
    };
    const Case cases[] = {
        {"gone before the crawler looks", true, true},
        {"gone while the crawler serves", false, true},
        {"gone while the crawler serves, params naming no launcher", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(world.ResultPath());
        std::filesystem::remove(world.LogPath());
        ShellLauncher launcher(c.goneFirst ? orphanStarter : program, !c.goneFirst);
        ASSERT_GT(launcher.Pid(), 0);
        std::vector<std::string> params{"0", "1", world.IndexFolder()};
        if (c.namesLauncher)
            params.push_back(std::to_string(launcher.Pid()));
        world.WriteParams(params);
        const pid_t crawler = launcher.Go();
        ASSERT_GT(crawler, 0);
        world.Adopt(crawler);
        if (c.goneFirst) {
            launcher.Wait();
        } else {
            // While the launcher lives the crawler serves.
            const auto port = world.WaitForPort();
            ASSERT_TRUE(port) << "no result file";
            LinkClient client(*port);
            ASSERT_EQ(client.Handshake(), kWelcome);
            client.SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand("/nonexistent")});
            Tree root(client.ReceiveResult());
            ASSERT_TRUE(root);
            launcher.Kill();
            EXPECT_TRUE(client.ClosedWithoutData()) << world.ReadLog();
        }
        // Well within its wait for an indexer, which would end it anyway.
        EXPECT_EQ(world.WaitForExit(), 0) << world.ReadLog();
        const std::string log = world.ReadLog();
        EXPECT_NE(log.find("the indexer that launched the crawler is gone\n"), std::string::npos) << log;
        if (c.goneFirst) {
            // No port is published for an indexer that will never read it.
            EXPECT_FALSE(PathExists(world.ResultPath()));
        }
    }
}

TEST_F(GleanerProcessTest, StopsOnSigtermBeforeAnyConnection)
{
    ASSERT_NE(Launch(), 0);
    world.Kill(SIGTERM);
    EXPECT_EQ(world.WaitForExit(), 0);
    EXPECT_NE(world.ReadLog().find("SIGTERM\n"), std::string::npos);
}

TEST_F(GleanerProcessTest, PortLineChoosesThePort)
{
    // A port line that is not a number gives a port the system chooses.
    const unsigned short chosen = Launch("abc");
    ASSERT_NE(chosen, 0);
    { LinkClient client(chosen); EXPECT_EQ(client.Handshake(), kWelcome); }
    EXPECT_EQ(world.WaitForExit(), 0);

    // A numbered port is used as given: the one just freed.
    std::filesystem::remove(world.ResultPath());
    EXPECT_EQ(Launch(std::to_string(chosen)), chosen);
    { LinkClient client(chosen); EXPECT_EQ(client.Handshake(), kWelcome); }
    EXPECT_EQ(world.WaitForExit(), 0);
}

TEST_F(GleanerProcessTest, StartsWithoutParamsAndLogsToTheTemporaryLog)
{
    world.Start();
    const auto port = world.WaitForPort();
    ASSERT_TRUE(port);
    { LinkClient client(*port); EXPECT_EQ(client.Handshake(), kWelcome); }
    EXPECT_EQ(world.WaitForExit(), 0);
    const std::string log = ReadBytes(world.TemporaryLogPath());
    EXPECT_NE(log.find("Starting Crawler"), std::string::npos) << log;
    EXPECT_NE(log.find("Stopping Crawler"), std::string::npos) << log;
}

TEST_F(GleanerProcessTest, ReplacesStaleResultFiles)
{
    // A crash left both names behind, one of them a dangling link.
    WriteBytes(world.RuntimeFolder() + "/" + CrawlerCommand::resultTempFileName, "stale");
    const std::string target = world.Scratch() / "elsewhere";
    ASSERT_EQ(symlink(target.c_str(), world.ResultPath().c_str()), 0);
    world.WriteParams();
    world.Start();
    // The port appears once the link is replaced by the new file.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    struct stat st{};
    while (std::chrono::steady_clock::now() < deadline) {
        if (lstat(world.ResultPath().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(S_ISREG(st.st_mode));
    EXPECT_FALSE(PathExists(target));
    const auto port = world.WaitForPort();
    ASSERT_TRUE(port);
    EXPECT_FALSE(PathExists(world.RuntimeFolder() + "/" + CrawlerCommand::resultTempFileName));
    { LinkClient client(*port); EXPECT_EQ(client.Handshake(), kWelcome); }
    EXPECT_EQ(world.WaitForExit(), 0);
}

TEST_F(GleanerProcessTest, NeverWritesTheLogThroughALink)
{
    const std::string target = world.Scratch() / "victim";
    WriteBytes(target, "precious");
    ASSERT_EQ(symlink(target.c_str(), world.LogPath().c_str()), 0);
    LinkClient client(Launch());
    EXPECT_EQ(client.Handshake(), kWelcome);
    client.Close();
    EXPECT_EQ(world.WaitForExit(), 0);
    EXPECT_EQ(ReadBytes(target), "precious");
    EXPECT_NE(ReadBytes(world.TemporaryLogPath()).find("Starting Crawler"), std::string::npos);
}

}  // namespace
