// Adding documents (word numbers, fields, the unindexed separator, stop
// words, long words) and marking documents deleted.

#include <gtest/gtest.h>

#include <tuple>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "engine/tests/support/docindex.h"
#include "engine/tests/support/indexcheck.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

using DocumentsTest = IndexTest;

// Each expected position is document, word number, field. "blue" opens the second field yet gets
// number 2, after "red" 0 and "car" 1, so numbering does not restart with a field.
TEST_F(DocumentsTest, WordNumbersRunOnAcrossFields)
{
    const int doc = AddText(engine, {"red car", "blue"});
    EXPECT_EQ(doc, 0);
    // CommittedPositions looks at committed data, so the words just added have to be committed
    // first.
    engine.Commit(nullptr);
    EXPECT_EQ(CommittedPositions(engine, "red"), (std::vector<Position>{{0, 0, 0}}));
    EXPECT_EQ(CommittedPositions(engine, "car"), (std::vector<Position>{{0, 1, 0}}));
    EXPECT_EQ(CommittedPositions(engine, "blue"), (std::vector<Position>{{0, 2, 1}}));
    EXPECT_EQ(CheckIndex(engine), "");
}

// Each case becomes one document, so its index in the table is its document ID. The searches after
// the loop depend on that: putting a case in the middle shifts the IDs they expect.
TEST_F(DocumentsTest, SplittingAndFolding)
{
    struct Case {
        const char* text;
        std::vector<std::pair<const char*, int>> words; // word and its word number
    };
    // Each Chinese character is a word of its own. An apostrophe stays inside "don't" but splits
    // "l'eau" in two. Case and accents are folded away, and ß becomes ss.
    const Case cases[] = {
        {"漢字語", {{"漢", 0}, {"字", 1}, {"語", 2}}},
        {"don't l'eau", {{"don't", 0}, {"l", 1}, {"eau", 2}}},
        // The typeset apostrophe (U+2019) is the apostrophe.
        {"I don’t know l’eau", {{"i", 0}, {"don't", 1}, {"know", 2}, {"l", 3}, {"eau", 4}}},
        {"Straße ÉTÉ", {{"strasse", 0}, {"ete", 1}}},
        // The separator keeps its place but is not indexed.
        {"alpha \u2016\u2182\u2016 beta", {{"alpha", 0}, {"beta", 2}}},
    };
    for (const auto& c : cases) {
        const int doc = AddText(engine, {c.text});
        engine.Commit(nullptr);
        for (const auto& [word, number] : c.words) {
            // Words recur between cases ("don't" is in documents 1 and 2), so only the last
            // position belongs to the document just added.
            const auto positions = CommittedPositions(engine, word);
            ASSERT_FALSE(positions.empty()) << word;
            EXPECT_EQ(positions.back(), (Position{doc, number, 0})) << c.text << ": " << word;
        }
    }
    // A negative result means that the word is not in the index.
    EXPECT_LT(engine.FindWord(reinterpret_cast<const unsigned char*>("\u2182")), 0);
    // A phrase never matches across the separator.
    EXPECT_TRUE(FoundIDs(engine, "\"alpha beta\"").empty());
    // Without quotes the two words need not be adjacent, so the document with the separator is
    // found.
    EXPECT_EQ(FoundIDs(engine, "alpha beta"), std::vector<int>{4});
    EXPECT_EQ(FoundIDs(engine, "don't"), (std::vector<int>{1, 2}));
    // The query is folded like the text: either form of the apostrophe finds both documents.
    EXPECT_EQ(FoundIDs(engine, "don’t"), (std::vector<int>{1, 2}));
    EXPECT_EQ(FoundIDs(engine, "\"don’t know\""), std::vector<int>{2});
}

TEST_F(DocumentsTest, EmptyTextTakesAnIDAndAddsNothing)
{
    // Gives AddDoc a valid pointer to go with the length 0.
    const unsigned short nothing = 0;
    EXPECT_EQ(engine.AddDoc(&nothing, 0), 0);
    EXPECT_EQ(AddText(engine, {"   ,;  "}), 1);
    // Neither the empty text nor the one made of punctuation leaves anything to commit, though
    // both have taken an ID.
    EXPECT_EQ(engine.GetDataSizeToCommit(), 0);
    int docs = 0, deleted = 0, words = 0;
    long long size = 0, compaction = 0;
    engine.Statistics(docs, deleted, words, size, compaction);
    EXPECT_EQ(docs, 2);
    EXPECT_EQ(words, 0);
    Reopen();
    // The IDs used up by wordless documents survive the reopen: the next one is 2, not 0.
    EXPECT_EQ(AddText(engine, {"next"}), 2);
}

TEST_F(DocumentsTest, LongWordsAreCut)
{
    const std::string longWord(1500, 'x');
    // 1019 bytes of y and a two-byte alpha: the alpha does not fit.
    AddText(engine, {longWord + " " + std::string(1019, 'y') + "\xCE\xB1"});
    engine.Commit(nullptr);
    // 1020 bytes is the longest word kept, so the 1500 x's are indexed as their first 1020.
    EXPECT_GE(engine.FindWord(reinterpret_cast<const unsigned char*>(std::string(1020, 'x').c_str())), 0);
    // The 1019 y's and the alpha make 1021 bytes. The cut falls before the alpha, not inside it,
    // so no half character ends the stored word.
    EXPECT_GE(engine.FindWord(reinterpret_cast<const unsigned char*>(std::string(1019, 'y').c_str())), 0);
    // A query for the long word finds the document too.
    EXPECT_EQ(FoundIDs(engine, longWord), std::vector<int>{0});
    EXPECT_EQ(CheckIndex(engine), "");
}

// A long text is folded a piece at a time: words, apostrophes, stop words,
// CJK units and surrogate pairs astride any piece edge index as when the
// text is folded whole; and so does a document prepared ahead of its add.
TEST_F(DocumentsTest, FoldingInPiecesIndexesAsWhole)
{
    const std::vector<std::string> tokens = {"don't", "l'eau", "ab'c", "the", "Straße", "ÉTÉ", "漢字", "x1",
                                             "3.11", "\U0001D400\U0001D401z", "\u2182", "don’t", "it's", "q"};
    const char* separators[] = {" ", "  ", "\n", ", ", "-", "'", " '"};
    std::string text;
    // A fixed seed and unsigned arithmetic, which wraps in a defined way, build the same text on
    // every run. The picks use higher bits because the lowest bits of such a generator repeat
    // after a few steps.
    uint32_t state = 55;
    for (int i = 0; i < 400; ++i) {
        state = state * 1103515245u + 12345u;
        text += tokens[(state >> 8) % tokens.size()];
        text += separators[(state >> 20) % 7];
    }
    text += std::string(300, 'w'); // a word over many pieces, at the end
    // Stop words are set on the class, not on one engine, so this one applies to the reference
    // index and to each index compared with it. It has to be in place before the first text is
    // added.
    Wimbrel::AddStopWord(U16("The"));
    // The content given by a source of pieces of `given` units (0: whole).
    struct Source : WimbrelTextPieces {
        ustring text;
        size_t at = 0;
        size_t given = 0;
        // Appends at most the smallest of three amounts: what the caller asks for, the size of a
        // piece, and what is left. With 7 asked for and pieces of 3, it adds 3 units. False, with
        // nothing added, marks the end of the text.
        bool NextPiece(std::vector<unsigned short>& units, size_t most) override
        {
            const size_t n = std::min({most, given, text.size() - at});
            units.insert(units.end(), text.begin() + static_cast<long>(at), text.begin() + static_cast<long>(at + n));
            at += n;
            return n > 0;
        }
    };
    // Adds the same content and title by one of four routes: directly or prepared ahead, each from
    // whole text or from a source of pieces. The fold piece is set first so that it applies to the
    // folding of these documents.
    const auto index = [&](CQIE& target, int piece, size_t given, bool prepared) {
        target.SetFoldPiece(piece);
        if (given == 0 && !prepared) {
            AddText(target, {text, "title don't"});
        } else if (given == 0) {
            const ustring content = U16(text);
            const ustring title = U16("title don't");
            // Entries without an initializer are null, so the fields after the title count as
            // absent.
            const unsigned short* texts[16] = {content.data(), title.data()};
            int lengths[16] = {static_cast<int>(content.size()), static_cast<int>(title.size())};
            const auto doc = target.PrepareDoc(texts, lengths, nullptr);
            target.AddPreparedDoc(*doc);
        } else {
            Source source;
            source.text = U16(text);
            source.given = given;
            const ustring title = U16("title don't");
            // One entry for each field the index may have.
            const unsigned short* texts[16] = {nullptr, title.data()};
            // The content has a null text and length 0 because it comes from the source in
            // pieces[0]; the title is still passed whole.
            int lengths[16] = {0, static_cast<int>(title.size())};
            WimbrelTextPieces* pieces[16] = {&source};
            if (prepared)
                target.AddPreparedDoc(*target.PrepareDoc(texts, lengths, pieces));
            else
                target.AddDoc(texts, lengths, pieces);
        }
        // A second document shows that nothing left from folding the long one, such as its
        // unfinished last word, leaks into the next.
        AddText(target, {"short one"});
        target.Commit(nullptr);
    };
    // The reference: whole text with the default piece size. Each run below must give the same
    // positions.
    index(engine, CQIE::kFoldPiece, 0, false);
    // These are the folded forms, so "3.11" appears as "3" and "11". "the" is listed although it
    // is a stop word: both indexes must have no position for it.
    std::vector<std::string> words = {"don't", "l", "eau", "ab'c", "the", "strasse", "ete", "漢", "字", "x1", "3", "11",
                                      "it's", "q", "short", "one", std::string(300, 'w')};
    // (fold piece, units a piece of the source gives (0: whole), prepared)
    const std::tuple<int, size_t, bool> runs[] = {
        {1, 0, false},  {2, 0, false},  {3, 0, false},  {5, 0, false},  {7, 0, false},
        {64, 0, false}, {1, 1, false},  {7, 3, false},  {64, 5, false}, {5, 64, false},
        {CQIE::kFoldPiece, 1000, false}, {CQIE::kFoldPiece, 0, true}, {3, 0, true}, {7, 3, true}, {64, 5, true}};
    for (const auto& [piece, given, prepared] : runs) {
        ScratchFolder other;
        CQIE pieces;
        OpenTestIndex(pieces, other.Path(), options);
        index(pieces, piece, given, prepared);
        for (const std::string& word : words)
            EXPECT_EQ(CommittedPositions(pieces, word), CommittedPositions(engine, word))
                << piece << "/" << given << (prepared ? " prepared" : "") << ": " << word;
        int docs[2], deleted[2], wordCount[2];
        long long size[2], compaction[2];
        engine.Statistics(docs[0], deleted[0], wordCount[0], size[0], compaction[0]);
        pieces.Statistics(docs[1], deleted[1], wordCount[1], size[1], compaction[1]);
        // Equal word counts and sizes also cover words that are not in the list above.
        EXPECT_EQ(wordCount[1], wordCount[0]) << piece;
        EXPECT_EQ(size[1], size[0]) << piece;
        pieces.Close();
    }
    // Stop words would otherwise carry over into later tests of the same process.
    Wimbrel::ResetStopWords();
    // The comparisons above would also hold between two empty indexes, so this makes sure that
    // something was indexed and that the stop word was not.
    EXPECT_FALSE(CommittedPositions(engine, "don't").empty());
    EXPECT_TRUE(CommittedPositions(engine, "the").empty());
}

TEST_F(DocumentsTest, StopWordsAreNeitherIndexedNorSearchable)
{
    Wimbrel::AddStopWord(U16("The"));
    AddText(engine, {"the red car"});
    engine.Commit(nullptr);
    // Searched while the stop word is still set, so that "the" is dropped from the phrase as it
    // was from the text. The result is kept and checked after the reset.
    const auto phrase = FoundIDs(engine, "\"the red car\"");
    Wimbrel::ResetStopWords();
    // "red" gets number 0: a stop word takes no word number, unlike the separator, which leaves a
    // gap.
    EXPECT_EQ(CommittedPositions(engine, "red"), (std::vector<Position>{{0, 0, 0}}));
    EXPECT_LT(engine.FindWord(reinterpret_cast<const unsigned char*>("the")), 0);
    EXPECT_EQ(phrase, std::vector<int>{0});
}

TEST_F(DocumentsTest, RemovedDocumentsAreCountedOnce)
{
    for (int i = 0; i < 5; ++i)
        AddText(engine, {"word " + std::to_string(i)});
    engine.RemoveDoc(1);
    engine.RemoveDoc(1);
    // Repeats, within the list or from earlier calls, add nothing: documents 1, 2 and 3 make a
    // count of 3.
    engine.RemoveDocs({1, 2, 2, 3});
    engine.RemoveDoc(99); // never issued
    int docs = 0, deleted = 0, words = 0;
    long long size = 0, compaction = 0;
    engine.Statistics(docs, deleted, words, size, compaction);
    // Removed documents still count among the documents; only the deleted count changes.
    EXPECT_EQ(docs, 5);
    EXPECT_EQ(deleted, 3);
    EXPECT_TRUE(engine.IsDocRemoved(2));
    EXPECT_FALSE(engine.IsDocRemoved(4));
    Reopen();
    engine.Statistics(docs, deleted, words, size, compaction);
    EXPECT_EQ(deleted, 3);
    EXPECT_EQ(FoundIDs(engine, "word", true), (std::vector<int>{0, 4}));
}

TEST_F(DocumentsTest, RemoveAllDocsExceptKeepsTheListed)
{
    // The records need an index created with document data, so the fixture's own is closed and
    // another is opened in a subfolder.
    engine.Close();
    options.docDataSize = -1;
    OpenTestIndex(engine, folder.File("withdata"), options);
    for (int i = 0; i < 6; ++i) {
        const int doc = AddText(engine, {"word"});
        const std::string path = "/doc/" + std::to_string(doc);
        engine.SetDocData(doc, path.data(), static_cast<int>(path.size()));
    }
    AddText(engine, {"word"}); // no document data: not a document of the tables
    engine.RemoveDoc(2);
    std::vector<int> kept{5, 0, 3};
    engine.RemoveAllDocsExcept(kept);
    // The list is taken by reference and comes back sorted, so a caller cannot count on its old
    // order.
    EXPECT_EQ(kept, (std::vector<int>{0, 3, 5}));
    // Documents 1 and 4 go, and 2 was gone already. Document 6 stays although it is not listed,
    // because it has no record.
    EXPECT_EQ(FoundIDs(engine, "word", true), (std::vector<int>{0, 3, 5, 6}));

    std::vector<int> none;
    // An empty list keeps none of the documents that have records.
    engine.RemoveAllDocsExcept(none);
    EXPECT_EQ(FoundIDs(engine, "word", true), std::vector<int>{6});
    int docs = 0, deleted = 0, words = 0;
    long long size = 0, compaction = 0;
    engine.Statistics(docs, deleted, words, size, compaction);
    // Documents 0 to 5, each counted once: 2 by RemoveDoc, 1 and 4 by the first call, 0, 3 and 5
    // by the second.
    EXPECT_EQ(deleted, 6);
}

} // namespace
