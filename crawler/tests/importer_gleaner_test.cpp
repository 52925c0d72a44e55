// test-labels: tsan
// Importer plug-ins in a real gleaner: Extract requests answered with what a
// plug-in gives, in the crawler or in its sifter helper, and a plug-in that
// crashes or hangs in the helper costs only its own file.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include "crawler/tests/support/gleanerprocess_support.h"
#include "foundation/tests/support/xmltree.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/settings/preferences.h"

namespace {

// Copies a build of the test plug-in into $XDG_DATA_HOME/wimbrel/importers.
void InstallImporter(const char* variant)
{
    std::string folder = std::string(getenv("XDG_DATA_HOME")) + "/wimbrel/importers";
    std::filesystem::create_directories(folder);
    chmod(folder.c_str(), 0755);
    std::string target = folder + "/sample.so";
    std::filesystem::copy_file(std::string(WIMBREL_BINARY_DIR) + "/testimporters/" + variant + ".so", target);
    chmod(target.c_str(), 0755);
}

struct Answer {
    std::string path, content, people;
};

Answer Extract(LinkClient& client, const std::string& path)
{
    client.SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(path)});
    Tree root(client.ReceiveResult(60));
    Answer answer;
    if (!root)
        return answer;
    mxml_node_t* content = ResultElement(root.get());
    answer.path = ChildText(content, CrawlerCommand::fileContentPath).value_or("<none>");
    answer.content = ChildText(content, CrawlerCommand::fileContentContent).value_or("<none>");
    answer.people = ChildText(content, CrawlerCommand::fileContentPeople).value_or("<none>");
    return answer;
}

class ImporterGleanerTest : public ::testing::TestWithParam<const char*> {
protected:
    GleanerWorld world;
};

TEST_P(ImporterGleanerTest, ExtractsWithThePlugin)
{
    InstallImporter(GetParam());
    // A hanging importer is given up after this many seconds: time enough
    // for a loaded machine to start the helper again after a crash.
    CPreferences preferences("com.velmor.Wimbrel");
    preferences.SetInteger("ExtractionTimeLimit", 8);
    ASSERT_TRUE(preferences.Synchronize());

    const std::string good = world.Scratch() / "good.smp";
    WriteBytes(good, "Good text\nauthor: Ann\n");
    world.WriteParams();
    world.Start();
    const auto port = world.WaitForPort();
    ASSERT_TRUE(port);
    LinkClient client(*port);
    client.Handshake();

    Answer first = Extract(client, good);
    EXPECT_EQ(first.path, good);
    EXPECT_EQ(first.content, "Good text\nauthor: Ann\n");
    EXPECT_EQ(first.people, "Ann");

    if (std::string(GetParam()) == "testimporter_helper") {
        for (const char* trouble : {"crash", "hang"}) {
            const std::string path = world.Scratch() / (std::string(trouble) + ".smp");
            WriteBytes(path, trouble);
            Answer answer = Extract(client, path);
            EXPECT_EQ(answer.path, path) << trouble;
            EXPECT_EQ(answer.people, "") << trouble;
            EXPECT_NE(answer.content, trouble) << trouble;
            Answer after = Extract(client, good);
            EXPECT_EQ(after.path, good) << trouble;
            EXPECT_EQ(after.people, "Ann") << trouble;
        }
    }
    client.Close();
    EXPECT_EQ(world.WaitForExit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Variants, ImporterGleanerTest, ::testing::Values("testimporter", "testimporter_helper"));

}  // namespace
