// Fitting FileContent results into the frames the indexer takes.

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "crawler/resultframe.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/text/utfconverter.h"

namespace {

// The FileContent's Content text of a fitted result, whatever its form.
std::string ContentOf(LinkResultFrame& fitted)
{
    // A frame is a header line followed by the body. The header names the form and the body's size
    // in bytes, and both are checked here, so a wrong count fails in any test that reads its
    // content back.
    const size_t lineEnd = fitted.frame.find('\n');
    EXPECT_NE(lineEnd, std::string::npos);
    const std::string header = fitted.frame.substr(0, lineEnd);
    const std::string body = fitted.frame.substr(lineEnd + 1);
    std::string text = body;
    if (header.rfind("xml-bzip2 ", 0) == 0) {
        EXPECT_EQ(header, "xml-bzip2 " + std::to_string(body.size()));
        EXPECT_TRUE(XMLHelper::Decompress(header, body, text));
    } else {
        EXPECT_EQ(header, "xml " + std::to_string(body.size()));
    }
    mxml_node_t* document = XMLHelper::LoadFromString(text.c_str());
    mxml_node_t* root = XMLHelper::ExtractRoot(document);
    EXPECT_TRUE(root);
    std::string content;
    EXPECT_TRUE(XMLHelper::GetString(root, CrawlerCommand::fileContentContent, content));
    mxmlDelete(root);
    return content;
}

// The range lies below the surrogates, so each unit is a whole character. The units are
// independent and have 20992 possible values, about 14.4 bits each, which bounds how far any
// compression can shrink the text. The fixed seed makes runs repeatable.
ustring RandomText(size_t units, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> unit(0x4E00, 0x9FFF);  // CJK: 3 bytes each in UTF-8
    ustring text;
    for (size_t i = 0; i < units; ++i)
        text += static_cast<unsigned short>(unit(random));
    return text;
}

std::string UTF8(const ustring& text)
{
    std::string out;
    CUTFConverter::ConvertUTF16toUTF8(text, out);
    return out;
}

// The first value is maxBodySize, 65536 bytes. It is low enough that a test can pass it with a
// modest text.
constexpr XMLReceiveLimits kSmallLimits{64 * 1024, 4 * 1024 * 1024, 64 * 1024 * 1024};

TEST(ResultFrameTest, SmallResultsGoAsTheyAre)
{
    ExtractedFields fields;
    fields.content = ustring(1000, 'a');
    LinkResultFrame fitted = FitFileContent("/f.txt", fields, kSmallLimits);
    EXPECT_EQ(fitted.frame.rfind("xml ", 0), 0u);
    EXPECT_EQ(fitted.contentCut, 0u);
    EXPECT_EQ(ContentOf(fitted), std::string(1000, 'a'));
}

TEST(ResultFrameTest, UnpairedSurrogatesKeepTheRestOfTheText)
{
    ExtractedFields fields;
    // 0xD800 is a first half without its second, 0xDC41 a second half without its first, and the
    // title ends in another stray half. What each turns into is left open; the checks look at the
    // letters around them.
    fields.content = {'A', 0xD800, 'B', 0xDC41, 'C'};
    fields.title = {'T', 0xDFFF};
    LinkResultFrame fitted = FitFileContent("/f.txt", fields, kSmallLimits);
    // Readable back, with every other character kept.
    const std::string content = ContentOf(fitted);
    // front() and back() need a non-empty string, so the test stops here if the content was lost.
    ASSERT_GE(content.size(), 3u);
    EXPECT_EQ(content.front(), 'A');
    EXPECT_NE(content.find('B'), std::string::npos);
    EXPECT_EQ(content.back(), 'C');
}

TEST(ResultFrameTest, LargeCompressibleResultsGoCompressedAndWhole)
{
    ExtractedFields fields;
    std::string expected;
    // Gives about 138000 bytes, twice the body limit, but the words repeat after 97, so the text
    // compresses well below it.
    for (int i = 0; i < 20000; ++i)
        expected += "word" + std::to_string(i % 97) + " ";
    CUTFConverter::ConvertUTF8toUTF16(expected, fields.content);
    ASSERT_GT(expected.size(), kSmallLimits.maxBodySize);
    LinkResultFrame fitted = FitFileContent("/big.txt", fields, kSmallLimits);
    EXPECT_EQ(fitted.frame.rfind("xml-bzip2 ", 0), 0u);
    // The limit applies to the body, and the extra 32 bytes leave room for the header line:
    // "xml-bzip2 65536" with its line break takes 16.
    EXPECT_LE(fitted.frame.size(), kSmallLimits.maxBodySize + 32);
    EXPECT_EQ(fitted.contentCut, 0u);
    EXPECT_EQ(ContentOf(fitted), expected);
}

// Content is converted piece by piece: pairs and escapes anywhere, a pair
// astride every likely piece edge, come back as the whole text converted.
TEST(ResultFrameTest, LongContentIsConvertedWholeAcrossPieces)
{
    ExtractedFields fields;
    ustring content;
    while (content.size() < 300 * 1024) {
        content += {'a', '<', 0xD83D, 0xDE00, '&', 0x00E9, ' ', '>'};
        if (content.size() % 4096 < 8)
            content += 'x'; // shifts the pairs against the piece edges
    }
    // Puts the two halves of a pair on either side of each multiple of 1024 units. A piece size
    // that is any multiple of 1024 therefore has its edges inside such pairs.
    for (size_t edge = 1024; edge < content.size(); edge += 1024) {
        content[edge - 1] = 0xD83D;
        content[edge] = 0xDE01;
    }
    fields.content = content;
    // Far above what 300 * 1024 units can need, so the frame is neither compressed nor cut and the
    // conversion alone is tested.
    const XMLReceiveLimits large{64 * 1024 * 1024, 64 * 1024 * 1024, 64 * 1024 * 1024};
    LinkResultFrame fitted = FitFileContent("/long.txt", fields, large);
    EXPECT_EQ(fitted.frame.rfind("xml ", 0), 0u);
    EXPECT_EQ(fitted.contentCut, 0u);
    EXPECT_EQ(ContentOf(fitted), UTF8(content));

    // With one unpaired unit the whole text keeps every other character.
    content[100 * 1024 + 5] = 0xDC00;
    fields = ExtractedFields();
    fields.content = content;
    LinkResultFrame lone = FitFileContent("/long.txt", fields, large);
    const std::string text = ContentOf(lone);
    // The text before the changed unit must come back exactly. How the unit itself comes back is
    // not fixed here, so the units between the two compared parts are left out.
    const std::string before = UTF8(content.substr(0, 100 * 1024 + 5));
    EXPECT_EQ(text.compare(0, before.size(), before), 0);
    // Starts at the next 'a', which is a character of its own, so the expected tail does not begin
    // in the middle of a pair.
    const std::string after = UTF8(content.substr(content.find('a', 100 * 1024 + 6)));
    ASSERT_GT(text.size(), after.size());
    EXPECT_EQ(text.compare(text.size() - after.size(), after.size(), after), 0);
}

// A content over a piece goes as FileContentPiece frames, then the
// FileContent with the rest: joined, the pieces are the text; no piece ends
// between the halves of a pair; a small content goes in one frame as before.
TEST(ResultFrameTest, LargeContentGoesInPiecesAheadOfItsFileContent)
{
    const XMLReceiveLimits large{64 * 1024 * 1024, 64 * 1024 * 1024, 64 * 1024 * 1024};
    // The sizes lie around the boundary: far below one piece, exactly one, one unit more, and two
    // with a remainder.
    for (const size_t units : {size_t{10}, kContentPieceUnits, kContentPieceUnits + 1, 2 * kContentPieceUnits + 77}) {
        ustring content(units, 'a');
        // Each seventh unit becomes '<' or é by turns, so the pieces hold characters that need
        // escaping and ones that take two bytes in UTF-8.
        for (size_t i = 0; i < units; i += 7)
            content[i] = i % 2 ? '<' : 0x00E9;
        if (units > kContentPieceUnits) {
            // A pair across the first piece's end.
            content[kContentPieceUnits - 1] = 0xD83D;
            // A cut at exactly kContentPieceUnits would separate these halves, so the first piece
            // has to end at least one unit earlier.
            content[kContentPieceUnits] = 0xDE00;
        }
        ExtractedFields fields;
        fields.content = content;
        fields.title = {'T'};
        std::vector<std::string> frames;
        SendFileContent("/big.txt", fields, large, [&](const std::string& frame) { frames.push_back(frame); });
        ASSERT_FALSE(frames.empty());
        // Division rounded up: kContentPieceUnits gives 1 frame, one unit more gives 2, and twice
        // that size plus 77 gives 3.
        EXPECT_EQ(frames.size(), units > kContentPieceUnits ? 1 + (units - 1) / kContentPieceUnits : 1u) << units;
        std::string joined;
        for (size_t i = 0; i < frames.size(); ++i) {
            const size_t lineEnd = frames[i].find('\n');
            ASSERT_NE(lineEnd, std::string::npos);
            EXPECT_EQ(frames[i].substr(0, lineEnd), "xml " + std::to_string(frames[i].size() - lineEnd - 1));
            mxml_node_t* document = XMLHelper::LoadFromString(frames[i].c_str() + lineEnd + 1);
            mxml_node_t* root = XMLHelper::ExtractRoot(document);
            ASSERT_TRUE(root);
            mxml_node_t* result = mxmlGetFirstChild(root);
            // Skips nodes that are not elements, such as whitespace text, to reach the command
            // itself.
            while (result && mxmlGetType(result) != MXML_ELEMENT)
                result = mxmlGetNextSibling(result);
            ASSERT_TRUE(result);
            // The last frame is the FileContent and the one that carries the title. The pieces
            // before it carry the path and their text, so their title has to read back empty.
            const bool last = i + 1 == frames.size();
            EXPECT_STREQ(mxmlGetElement(result), last ? CrawlerCommand::fileContent : CrawlerCommand::fileContentPiece);
            std::string path, piece, title;
            EXPECT_TRUE(XMLHelper::GetString(result, CrawlerCommand::fileContentPath, path, true));
            EXPECT_EQ(path, "/big.txt");
            XMLHelper::GetString(result, CrawlerCommand::fileContentContent, piece);
            ustring converted;
            // Half a pair at either end of a piece would make this conversion fail, so a piece is
            // checked alone before it is joined to the others.
            EXPECT_TRUE(CUTFConverter::ConvertUTF8toUTF16(piece, converted)) << "piece " << i << " splits a pair";
            if (!last) {
                EXPECT_LE(converted.size(), kContentPieceUnits);
            }
            XMLHelper::GetString(result, CrawlerCommand::fileContentTitle, title, true);
            EXPECT_EQ(title, last ? "T" : "");
            joined += piece;
            mxmlDelete(root);
        }
        // Compared with == inside EXPECT_TRUE, so a mismatch prints the size and not two very long
        // texts.
        EXPECT_TRUE(joined == UTF8(content)) << units;
    }
}

TEST(ResultFrameTest, ContentThatCannotFitIsCutAtACharacter)
{
    for (const bool surrogates : {false, true}) {
        SCOPED_TRACE(surrogates ? "with surrogate pairs" : "CJK");
        ExtractedFields fields;
        // 204800 units take 614400 bytes in UTF-8, and at about 14.4 bits each no compression gets
        // them under some 367000. The limit is 65536, so the content has to be cut.
        fields.content = RandomText(200 * 1024, 7);
        if (surrogates) {
            for (size_t i = 0; i + 1 < fields.content.size(); i += 2) {
                fields.content[i] = 0xD83D;
                // Keeps the random low byte, giving second halves from 0xDE00 to 0xDEFF. The
                // 102400 pairs still hold 8 random bits each, about 102400 bytes, which is also
                // too much for the limit.
                fields.content[i + 1] = static_cast<unsigned short>(0xDE00 + (fields.content[i + 1] & 0xFF));
            }
        }
        const ustring original = fields.content;
        fields.title = ustring(10, 't');
        LinkResultFrame fitted = FitFileContent("/random.txt", fields, kSmallLimits);
        EXPECT_GT(fitted.contentCut, 0u);
        // The header line is taken off first, because the limit is for the body.
        const size_t bodySize = fitted.frame.size() - fitted.frame.find('\n') - 1;
        EXPECT_LE(bodySize, kSmallLimits.maxBodySize);
        const std::string content = ContentOf(fitted);
        ASSERT_FALSE(content.empty());
        // What stays is the beginning of the text, in whole characters.
        const ustring kept = original.substr(0, original.size() - fitted.contentCut);
        EXPECT_EQ(content, UTF8(kept));
        // The text may not end in the first half of a pair. back() is valid because the content
        // was found non-empty above.
        EXPECT_FALSE(kept.back() >= 0xD800 && kept.back() <= 0xDBFF);
    }
}

}  // namespace
