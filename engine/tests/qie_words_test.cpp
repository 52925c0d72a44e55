// The word dictionary.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "engine/qie.h"
#include "engine/tests/support/testfolder.h"
#include "engine/tests/support/testindex.h"

namespace {

class WordsTest : public IndexTest {
protected:
    // GetMap also writes the word itself, ended by a zero byte, when it is given a buffer, which
    // lets the tests turn IDs back into text.
    std::string WordOf(int id)
    {
        unsigned char word[1100];
        CQIE::MapRef ref{};
        engine.GetMap(id, ref, word, nullptr);
        return reinterpret_cast<const char*>(word);
    }

    // Runs a lookup and returns the matches as text. The set drops their order, so tests about
    // order read the vectors themselves. The refs and ids vectors run in parallel, one entry each
    // per match, and result receives what FindWord returned.
    std::set<std::string> Lookup(const std::string& key, bool leading, bool trailing, int* result = nullptr)
    {
        std::vector<CQIE::MapRef> refs;
        std::vector<int> ids;
        const int found = engine.FindWord(U(key), leading, trailing, nullptr, &refs, &ids);
        if (result)
            *result = found;
        EXPECT_EQ(refs.size(), ids.size());
        std::set<std::string> words;
        for (int id : ids)
            words.insert(WordOf(id));
        return words;
    }
};

TEST_F(WordsTest, IDsAreRecordOffsets)
{
    // A record is a length byte, the letters and a four-byte map offset. "hello" takes 1 + 5 + 4 =
    // 10 bytes, so "x" begins at 10, and its own 6 bytes put the next record at 16.
    EXPECT_EQ(engine.CreateWord(U("hello")), 0);
    EXPECT_EQ(engine.CreateWord(U("x")), 10);
    int next = 0;
    CQIE::MapRef ref{};
    engine.GetMap(10, ref, nullptr, &next);
    EXPECT_EQ(next, 16);
    // A word without occurrences has map offset -1, which appears on disk as four 0xFF bytes.
    EXPECT_EQ(ref.offset, -1);
    EXPECT_EQ(ref.set, 0);

    engine.Flush(true);
    const auto image = ReadRaw(folder.File("Index.words"));
    ASSERT_EQ(image.size(), 40u + 16u);
    const std::vector<unsigned char> body(image.begin() + 40, image.end());
    const std::vector<unsigned char> expected = {5, 'h', 'e', 'l', 'l', 'o', 0xFF, 0xFF, 0xFF, 0xFF,
                                                 1, 'x', 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(body, expected);
}

TEST_F(WordsTest, HundredthNewWordMergesIntoTheSortedArray)
{
    // Created from w1000 down to w902, so creation order differs from word order and the merge has
    // real sorting to do.
    for (int i = 0; i < 99; ++i)
        engine.CreateWord(U("w" + std::to_string(1000 - i)));
    EXPECT_EQ(engine.NewWordCount(), 99);
    EXPECT_EQ(engine.SortedWordCount(), 0);
    // The hundredth new word triggers the merge: the new list empties and all 100 words move to
    // the sorted array.
    engine.CreateWord(U("last"));
    EXPECT_EQ(engine.NewWordCount(), 0);
    EXPECT_EQ(engine.SortedWordCount(), 100);
    // "again" would sort before every other word here, yet it is stored last, because new words
    // stay in a list of their own behind the sorted ones until the next merge.
    engine.CreateWord(U("again"));
    engine.Flush(true);

    // .toc body: the 100 sorted IDs in word order, then the one new ID.
    const auto toc = ReadRaw(folder.File("Index.toc"));
    // A 56-byte header and 101 IDs of four bytes. The sorted IDs fill the first 400 bytes of the
    // body, so the new one stands at 56 + 400.
    ASSERT_EQ(toc.size(), 56u + 101u * 4u);
    EXPECT_EQ(LittleEndian32(&toc[32]), 100u);
    EXPECT_EQ(LittleEndian32(&toc[36]), 1u);
    std::vector<std::string> sorted;
    for (int i = 0; i < 100; ++i)
        sorted.push_back(WordOf(static_cast<int>(LittleEndian32(&toc[56 + 4 * i]))));
    EXPECT_TRUE(std::is_sorted(sorted.begin(), sorted.end()));
    EXPECT_EQ(WordOf(static_cast<int>(LittleEndian32(&toc[56 + 400]))), "again");
}

TEST_F(WordsTest, WordOrderIsUnsignedBytesShorterFirst)
{
    // The byte 0xC3 tells the two orders apart: as a signed char it is negative and would sort
    // before "d", as an unsigned one it comes after "z". "ab" before "abc" shows that a prefix
    // precedes its longer forms.
    const std::vector<std::string> words = {"abd", "abcd", "abc\xC3\xA9", "abc", "abcz", "ab"};
    for (const auto& w : words)
        engine.CreateWord(U(w));
    // Six words are far from the hundred that cause a merge, so it is requested here; only then
    // does the order file begin with these IDs in word order.
    engine.SortWords();
    engine.Flush(true);
    const auto toc = ReadRaw(folder.File("Index.toc"));
    std::vector<std::string> order;
    for (size_t i = 0; i < words.size(); ++i)
        order.push_back(WordOf(static_cast<int>(LittleEndian32(&toc[56 + 4 * i]))));
    EXPECT_EQ(order, (std::vector<std::string>{"ab", "abc", "abcd", "abcz", "abc\xC3\xA9", "abd"}));
}

TEST_F(WordsTest, ExactPrefixSuffixAndSubstringLookups)
{
    // Sorted and new words alike.
    for (bool sorted : {true, false}) {
        if (sorted) {
            engine.CreateWord(U("test"));
            engine.CreateWord(U("tester"));
            engine.CreateWord(U("attest"));
            engine.CreateWord(U("other"));
            engine.SortWords();
        } else {
            // The index is closed before its files are deleted, and the same words are then added
            // to an empty one. Without SortWords they stay in the new list, so the cases below run
            // once against each of the two structures.
            engine.Close();
            Wimbrel::Delete(folder.Path().c_str(), "Index", false, false);
            OpenTestIndex(engine, folder.Path());
            engine.CreateWord(U("test"));
            engine.CreateWord(U("tester"));
            engine.CreateWord(U("attest"));
            engine.CreateWord(U("other"));
            ASSERT_EQ(engine.NewWordCount(), 4);
        }
        const int test = engine.FindWord(U("test"));
        ASSERT_GE(test, 0);
        EXPECT_EQ(WordOf(test), "test");
        // Without wildcards neither a prefix of a stored word ("tes") nor an extension of one
        // ("testers") may match.
        EXPECT_EQ(engine.FindWord(U("tes")), -1);
        EXPECT_EQ(engine.FindWord(U("testers")), -1);

        struct Case {
            const char* key;
            bool leading, trailing;
            std::set<std::string> expected;
        };
        // An empty key with both wildcards matches the whole dictionary, and a key without
        // wildcards still fills the result lists with its one match.
        const Case cases[] = {
            {"test", false, true, {"test", "tester"}},
            {"test", true, false, {"test", "attest"}},
            {"tes", true, true, {"test", "tester", "attest"}},
            {"", true, true, {"test", "tester", "attest", "other"}},
            {"xyz", true, true, {}},
            {"test", false, false, {"test"}},
        };
        for (const Case& c : cases) {
            int result = 0;
            EXPECT_EQ(Lookup(c.key, c.leading, c.trailing, &result), c.expected) << c.key << " sorted " << sorted;
            // A wildcard lookup returns -1 even when it has matches; they are reported through the
            // vectors alone. An exact lookup returns the word's ID.
            if (c.leading || c.trailing)
                EXPECT_EQ(result, -1) << c.key;
            else
                EXPECT_EQ(result, test);
        }
    }
}

TEST_F(WordsTest, WildcardMatchesComeSortedByMapLocation)
{
    const char* words[] = {"car", "cart", "carbon", "card"};
    std::map<std::string, int> ids;
    for (const char* w : words)
        ids[w] = engine.CreateWord(U(w));
    // Give the words maps in an order unlike their word order.
    for (const char* w : {"card", "carbon", "cart"}) {
        CQIE::Occurrence o{1, 1};
        engine.AddOccurrences(ids[w], &o, 1);
    }
    std::vector<CQIE::MapRef> refs;
    std::vector<int> found;
    engine.FindWord(U("car"), false, true, nullptr, &refs, &found);
    ASSERT_EQ(refs.size(), 4u);
    EXPECT_TRUE(std::is_sorted(refs.begin(), refs.end(), CQIE::OrderMapRefs));
    EXPECT_EQ(refs[0].offset, -1); // "car" has no map
}

// Lets the first call pass and asks to stop on the second: the call is recorded before the size is
// compared, so 1 < 2 returns true and 2 < 2 returns false.
class CancellingProgress : public WimbrelProgress {
public:
    void CommitProgress(int, float) override {}
    bool SearchProgress(int phase) override
    {
        calls.push_back(phase);
        return calls.size() < 2;
    }
    std::vector<int> calls;
};

TEST_F(WordsTest, ProgressCanCancelAWildcardLookup)
{
    for (const char* w : {"aa", "ab", "ac", "ad"})
        engine.CreateWord(U(w));
    CancellingProgress progress;
    std::vector<int> ids;
    // Cancelling surfaces as an exception whose first level names what went wrong and during which
    // operation; CatchLevels turns it into a value that can be examined.
    HierarchicalException e =
        CatchLevels([&] { engine.FindWord(U("a"), false, true, &progress, nullptr, &ids); });
    ASSERT_FALSE(e.Levels().empty());
    EXPECT_EQ(e.Levels()[0].what, CQIE::kErrCancelled);
    EXPECT_EQ(e.Levels()[0].when, CQIE::kWhenFindWord);
    // The matches collected before the stop remain in the caller's vector. Two calls were made and
    // two of the four words are there, so a caller must not take the list as complete after a
    // cancel.
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(progress.calls, (std::vector<int>{1, 1}));
}

TEST_F(WordsTest, WordReferenceOutsideTheDictionaryFails)
{
    engine.CreateWord(U("only"));
    // The record of "only" is 1 + 4 + 4 = 9 bytes long, so 9 is the first offset behind the
    // dictionary. The other two lie below its start and far beyond its end.
    for (int id : {-1, 9, 1000}) {
        CQIE::MapRef ref{};
        HierarchicalException e = CatchLevels([&] { engine.GetMap(id, ref, nullptr, nullptr); });
        ASSERT_FALSE(e.Levels().empty());
        EXPECT_EQ(e.Levels()[0].what, CQIE::kErrWordReference) << id;
        EXPECT_EQ(e.Levels()[0].when, CQIE::kWhenGetMap) << id;
    }
}

// A writable set reads its words where the files are mapped until it
// changes them: an open that adds no word leaves the words and order files
// as they were, and the first word added afterwards lands after the old
// ones while every word keeps its ID and its place in the order.
TEST_F(WordsTest, WritableReopenCopiesTheWordsOnlyAtTheirFirstChange)
{
    std::map<std::string, int> model;
    for (int i = 0; i < 250; ++i) {
        // 7919 and 1000 share no factor, so the 250 numbers are all different, and they come in a
        // scattered order.
        const std::string w = "w" + std::to_string(i * 7919 % 1000);
        if (!model.count(w))
            model[w] = engine.CreateWord(U(w));
    }
    // Closing and opening again puts the complete state on disk, so the two images read next serve
    // as the base for comparison.
    Reopen();
    const auto words = ReadRaw(folder.File("Index.words"));
    const auto toc = ReadRaw(folder.File("Index.toc"));
    for (const auto& [word, id] : model)
        ASSERT_EQ(engine.FindWord(U(word)), id) << word;
    // Computes the expected matches from the model. rfind with position 0 can only match at the
    // start of the word, which makes it a prefix test.
    auto startingWith = [&](const std::string& prefix) {
        std::set<std::string> expected;
        for (const auto& entry : model)
            if (entry.first.rfind(prefix, 0) == 0)
                expected.insert(entry.first);
        return expected;
    };
    EXPECT_EQ(Lookup("w99", false, true), startingWith("w99"));
    Reopen();
    // Lookups alone must leave both files identical byte for byte, headers included. The check
    // follows another Reopen so that whatever closing might write is already in them.
    EXPECT_EQ(ReadRaw(folder.File("Index.words")), words);
    EXPECT_EQ(ReadRaw(folder.File("Index.toc")), toc);

    // A new word, and enough of them to merge into the sorted order.
    for (int i = 0; i < 150; ++i) {
        const std::string w = "n" + std::to_string(i);
        const int id = engine.CreateWord(U(w));
        // The file size less its 40-byte header is the offset where the old records end. An ID
        // below that would mean a new word had been put over an old one.
        EXPECT_GE(id, static_cast<int>(words.size()) - 40) << w;
        model[w] = id;
    }
    // Checked once before and once after the reopen: first the state in memory, then the same
    // state as it was stored.
    for (const auto& [word, id] : model)
        ASSERT_EQ(engine.FindWord(U(word)), id) << word;
    Reopen();
    for (const auto& [word, id] : model)
        ASSERT_EQ(engine.FindWord(U(word)), id) << word;
    EXPECT_EQ(Lookup("n1", false, true), startingWith("n1"));
    EXPECT_EQ(Lookup("w1", false, true), startingWith("w1"));
}

// A large random vocabulary behaves like a sorted set, before and after
// reopening, and its .toc holds the sorted array in word order.
TEST_F(WordsTest, LargeVocabularyMatchesAModel)
{
    std::mt19937 random(7);
    std::map<std::string, int> model;
    // Short words over six letters repeat often, so both branches below are taken. About one word
    // in twenty ends in a two-byte character, which brings bytes above 0x7F into the order.
    auto randomWord = [&] {
        std::string w;
        const int length = 1 + static_cast<int>(random() % 9);
        for (int i = 0; i < length; ++i)
            w.push_back(static_cast<char>('a' + random() % 6));
        if (random() % 20 == 0)
            w += "\xC3\xA9";
        return w;
    };
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4000; ++i) {
            const std::string w = randomWord();
            // The lookup comes before any creation, so each word is also tested for absence the
            // first time it turns up.
            const int found = engine.FindWord(U(w));
            auto it = model.find(w);
            if (it == model.end()) {
                ASSERT_EQ(found, -1) << w;
                model[w] = engine.CreateWord(U(w));
            } else {
                ASSERT_EQ(found, it->second) << w;
            }
        }
        Reopen();
        for (const auto& [word, id] : model)
            ASSERT_EQ(engine.FindWord(U(word)), id) << word;
        std::vector<int> ids;
        engine.FindWord(U("ab"), false, true, nullptr, nullptr, &ids);
        std::set<int> expected;
        // std::string also compares bytes as unsigned, so in the model the words with a prefix
        // form one run that starts at lower_bound and ends at the first word without it.
        for (auto it = model.lower_bound("ab"); it != model.end() && it->first.rfind("ab", 0) == 0; ++it)
            expected.insert(it->second);
        EXPECT_EQ(std::set<int>(ids.begin(), ids.end()), expected);
        std::vector<int> suffix;
        engine.FindWord(U("fa"), true, false, nullptr, nullptr, &suffix);
        std::set<int> expectedSuffix;
        // Words with a common ending are scattered through the order, so the model is scanned in
        // full. The length is tested first because size() - 2 would wrap around for a one-letter
        // word.
        for (const auto& [word, id] : model)
            if (word.size() >= 2 && word.compare(word.size() - 2, 2, "fa") == 0)
                expectedSuffix.insert(id);
        EXPECT_EQ(std::set<int>(suffix.begin(), suffix.end()), expectedSuffix);
    }
    engine.Flush(true);
    const auto toc = ReadRaw(folder.File("Index.toc"));
    const uint32_t sortedCount = LittleEndian32(&toc[32]);
    const uint32_t newCount = LittleEndian32(&toc[36]);
    // Together the two parts hold each word exactly once, and fewer than 100 are new because the
    // hundredth causes a merge.
    EXPECT_EQ(sortedCount + newCount, model.size());
    EXPECT_LT(newCount, 100u);
    std::string previous;
    for (uint32_t i = 0; i < sortedCount; ++i) {
        const std::string word = WordOf(static_cast<int>(LittleEndian32(&toc[56 + 4 * i])));
        if (i > 0) {
            // Strictly less, so a word listed twice fails here as well as a wrong order.
            ASSERT_LT(previous, word);
        }
        previous = word;
    }

    // Opened read-only, sorted and new words alike are found with the same IDs.
    engine.Close();
    // Takes effect when the index is opened, so the writable engine is closed first.
    options.writable = false;
    Open();
    for (const auto& [word, id] : model)
        ASSERT_EQ(engine.FindWord(U(word)), id) << word;
    // The vocabulary uses only the letters a to f and one accented letter, so this word cannot
    // have been generated.
    EXPECT_EQ(engine.FindWord(U("zzzz")), -1);
}

} // namespace
