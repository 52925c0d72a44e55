// Word documents extracted by the real gleaner over its link: the text and
// the gathered Title and People fields, and no text of one document in the
// next one's answer.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "crawler/tests/support/crawler_test_support.h"
#include "crawler/tests/support/gleanerprocess_support.h"
#include "foundation/tests/support/xmltree.h"
#include "foundation/net/crawlerlink.h"

namespace {

const std::string kWordFixtures = WIMBREL_SOURCE_DIR "/wordreader/tests/fixtures/docs/";

// Names of the Word reader's temporary files in the runtime folder.
std::vector<std::string> ThresherFiles(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().filename().string().rfind("Thresher.", 0) == 0)
            names.push_back(entry.path().filename().string());
    return names;
}

TEST(GleanerWord, Word97ContentTitleAndPeopleThenLongThenShortDocuments)
{
    GleanerWorld world;
    world.WriteParams("0");
    // A text file an earlier crawler left behind goes when the crawler starts.
    std::filesystem::create_directories(world.RuntimeFolder());
    WriteBytes(world.RuntimeFolder() + "/Thresher.Ab12Cd", "an earlier document's text");
    world.Start();
    const auto port = world.WaitForPort();
    ASSERT_TRUE(port);
    LinkClient client(*port);
    client.Handshake();
    auto extract = [&](const std::string& path) {
        client.SendCommand(CrawlerCommand::extractorCommand, {ExtractCommand(path)});
        return Tree(client.ReceiveResult());
    };

    Tree first = extract(kWordFixtures + "word97.doc");
    ASSERT_TRUE(first);
    mxml_node_t* content = ResultElement(first.get());
    const std::string text = ChildText(content, CrawlerCommand::fileContentContent).value_or("?");
    EXPECT_NE(text.find("Hello Word 97. Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC" "uro."), std::string::npos) << text;
    EXPECT_EQ(ChildText(content, CrawlerCommand::fileContentTitle).value_or("?"), "Word" + kSeparatorUtf8 + "Reader fixtures");
    EXPECT_EQ(ChildText(content, CrawlerCommand::fileContentPeople).value_or("?"),
              "Zo\xC3\xAB \xC3\x85ngstr\xC3\xB6m" + kSeparatorUtf8 + "Velmor Works");

    // The same two pieces saved normally: each read once.
    Tree normal = extract(kWordFixtures + "word97-normal.doc");
    ASSERT_TRUE(normal);
    EXPECT_EQ(ChildText(ResultElement(normal.get()), CrawlerCommand::fileContentContent).value_or("?"),
              "\nHello Word 97. Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC" "uro.\nNote.\n");

    // A longer document: on the crawler's road nothing is cut at a line width.
    Tree longer = extract(kWordFixtures + "layout.doc");
    ASSERT_TRUE(longer);
    const std::string layout = ChildText(ResultElement(longer.get()), CrawlerCommand::fileContentContent).value_or("?");
    std::string word;
    for (int i = 0; i < 10; i++)
        word += "abcdefghij";
    EXPECT_NE(layout.find(word), std::string::npos) << layout;
    EXPECT_NE(layout.find("Two [pic] pictures [pic]."), std::string::npos) << layout;

    // A shorter document next: its answer holds its own text only.
    Tree second = extract(kWordFixtures + "word7.doc");
    ASSERT_TRUE(second);
    content = ResultElement(second.get());
    const std::string shorter = ChildText(content, CrawlerCommand::fileContentContent).value_or("?");
    EXPECT_NE(shorter.find("Word seven."), std::string::npos) << shorter;
    for (const char* earlier : {"Hello", "uro", "abcdefghij", "Tabbed", "pic", "wraps"})
        EXPECT_EQ(shorter.find(earlier), std::string::npos) << earlier << " in " << shorter;
    EXPECT_EQ(ChildText(content, CrawlerCommand::fileContentTitle).value_or("?"), "Narrow subject");

    // No document's text is left in the runtime folder, during the run or after it.
    EXPECT_TRUE(ThresherFiles(world.RuntimeFolder()).empty());
    client.Close();
    ASSERT_TRUE(world.WaitForExit());
    EXPECT_TRUE(ThresherFiles(world.RuntimeFolder()).empty());
    EXPECT_NE(world.ReadLog().find("Removed the stale temporary file"), std::string::npos) << world.ReadLog();
}

}  // namespace
