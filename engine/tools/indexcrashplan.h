#pragma once
// The work of the index crash driver, shared with the test that checks what
// an index holds after the driver was killed: steps of added documents (one
// text field, a document-data record each), removals and record changes,
// each ending in a flush, a commit after some, a commit without flush in the
// middle of some, and a close at the end. The same steps give the same
// document IDs and the same files every run.

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace indexcrash {

inline constexpr unsigned kSignature1 = 0x5762726C; // 'Wbrl'
inline constexpr unsigned kSignature2 = 0x43726173; // 'Cras'
inline constexpr int kFieldCount = 4;
inline constexpr int kVocabulary = 60;
inline constexpr int kWordsPerDoc = 14;
// Small buffers and caches, so that blocks reach the files in the middle of
// adding and committing.
inline constexpr int kTempBufSize = 2048;
inline constexpr unsigned kCacheBlockSize = 1024;
inline constexpr unsigned kCacheBlocks = 2;

inline std::string Word(int k)
{
    return "w" + std::to_string(k);
}

inline std::string DocToken(int docID)
{
    return "d" + std::to_string(docID) + "x";
}

// The text of a document: its own token, then words of the vocabulary.
inline std::vector<std::string> DocWords(int docID)
{
    std::vector<std::string> words{DocToken(docID)};
    for (int j = 0; j < kWordsPerDoc; ++j)
        words.push_back(Word((docID * 7 + j * j * 3 + j) % kVocabulary));
    return words;
}

inline std::string DocText(int docID)
{
    std::string text;
    for (const std::string& word : DocWords(docID))
        text += word + " ";
    return text;
}

inline std::string DocRecord(int docID, int revision)
{
    return "record of " + std::to_string(docID) + " rev " + std::to_string(revision);
}

struct Step {
    int added = 0;                                   // new documents, IDs in order
    std::vector<int> removed;                        // document IDs
    std::vector<std::pair<int, int>> recordChanges;  // document ID, new revision
    bool commitAfter = false;
    bool commitWithoutFlushMidway = false; // after half of the added documents
    bool closeInsteadOfFlush = false;
};

inline std::vector<Step> Steps()
{
    std::vector<Step> steps;
    int issued = 0;
    for (int round = 0; round < 3; ++round) {
        Step add;
        add.added = 24;
        add.commitAfter = true;
        add.commitWithoutFlushMidway = round != 1;
        steps.push_back(add);
        issued += add.added;
        Step change;
        for (int k = 0; k < 4; ++k)
            change.removed.push_back((round * 11 + k * 5 + 2) % issued);
        for (int k = 0; k < 3; ++k)
            change.recordChanges.push_back({(round * 13 + k * 7 + 1) % issued, round + 1});
        change.commitAfter = round == 1;
        steps.push_back(change);
    }
    Step last;
    last.added = 10;
    last.removed = {1, 30};
    last.closeInsteadOfFlush = true;
    last.commitWithoutFlushMidway = true;
    steps.push_back(last);
    return steps;
}

// What a flushed index holds: state 0 is the new empty set, state n the set
// after step n.
struct State {
    int issued = 0;
    std::set<int> removed;
    std::map<int, std::string> records;
};

inline std::vector<State> States()
{
    std::vector<State> states(1);
    for (const Step& step : Steps()) {
        State next = states.back();
        for (int i = 0; i < step.added; ++i) {
            next.records[next.issued] = DocRecord(next.issued, 0);
            ++next.issued;
        }
        for (int id : step.removed) {
            next.removed.insert(id);
            next.records.erase(id);
        }
        for (const auto& [id, revision] : step.recordChanges)
            if (!next.removed.count(id))
                next.records[id] = DocRecord(id, revision);
        states.push_back(next);
    }
    return states;
}

// The compaction run: documents 0 .. kCompactDocs - 1, those of
// CompactRemoved removed before the compaction.
inline constexpr int kCompactDocs = 100;
inline constexpr int kCompactFlushEvery = 16;

inline std::vector<int> CompactRemoved()
{
    std::vector<int> ids;
    for (int id = 3; id < kCompactDocs; id += 10)
        ids.push_back(id);
    return ids;
}

} // namespace indexcrash
