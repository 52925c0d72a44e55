/*
 * Collects the word IDs in one lookup, then follows each word from its dictionary entry to its map
 * header, chunk references and decoded occurrences. Faults are gathered as lines of text instead
 * of stopping the walk, so one call can report several. The extents noted on the way are compared
 * at the end, once those of all words are known.
 */
#include "engine/tests/support/indexcheck.h"

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

namespace {

// A half-open byte range, end being the first byte past it; the word ID serves only the fault
// message.
struct Extent {
    long long start;
    long long end;
    int wordID;
};

// Adds a line for every pair of overlapping extents.
void CheckOverlaps(std::vector<Extent> extents, const char* what, std::ostringstream& faults)
{
    // Once sorted by start, comparing neighbours is enough to notice that an overlap exists. 0-10
    // and 8-12 clash because 8 < 10, while 0-10 and 10-20 merely touch.
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
    for (size_t i = 1; i < extents.size(); ++i)
        if (extents[i].start < extents[i - 1].end)
            faults << what << " of words " << extents[i - 1].wordID << " and " << extents[i].wordID << " overlap\n";
}

} // namespace

std::string CheckIndex(CQIE& engine)
{
    std::ostringstream faults;
    std::vector<int> ids;
    engine.FindWord(reinterpret_cast<const unsigned char*>(""), true, true, nullptr, nullptr, &ids);
    if (static_cast<int>(ids.size()) != engine.SortedWordCount() + engine.NewWordCount())
        faults << "the word arrays hold " << engine.SortedWordCount() + engine.NewWordCount() << " IDs but "
               << ids.size() << " words were found\n";

    std::set<std::string> seen;
    // One list per file set: offsets of different sets belong to different files and must not be
    // compared.
    std::vector<Extent> blocks[2];
    std::vector<Extent> chunks[2];
    for (int id : ids) {
        // Catching inside the loop turns a damaged word into one fault line and lets the remaining
        // words be checked.
        try {
            unsigned char word[1100];
            CQIE::MapRef ref{};
            engine.GetMap(id, ref, word, nullptr);
            const std::string text(reinterpret_cast<const char*>(word));
            if (!seen.insert(text).second)
                faults << "word '" << text << "' is in the dictionary twice\n";
            if (engine.FindWord(word) != id)
                faults << "exact lookup of '" << text << "' does not give " << id << "\n";
            // A negative offset marks a word without a map, so there are no blocks or chunks to
            // follow.
            if (ref.offset < 0)
                continue;
            int32_t size = 0;
            int32_t used = 0;
            int64_t last = 0;
            int headerLength = 0;
            engine.ReadMapHeader(ref.set, ref.offset, size, used, last, headerLength);
            // The block's extent counts its full size, not just the used part, so a neighbour
            // reaching into the spare room is found too.
            blocks[ref.set].push_back({ref.offset, ref.offset + static_cast<long long>(headerLength) + size, id});
            std::vector<std::pair<int32_t, int64_t>> references;
            engine.ReadMapChunks(ref, references);
            // The header keeps the offset of the last chunk separately, and it has to agree with
            // the last reference in the map.
            if (references.empty())
                faults << "word " << id << " has a map without chunks\n";
            else if (references.back().second != last)
                faults << "word " << id << ": last chunk offset " << last << " but the chunks end at "
                       << references.back().second << "\n";
            for (const auto& [length, offset] : references)
                chunks[ref.set].push_back({offset, offset + length, id});
            // Fetching the occurrences makes the engine decode the chunks; one it rejects with an
            // exception ends up in the catch below.
            std::vector<CQIE::Occurrence> occurrences;
            engine.GetOccurrences(ref, nullptr, occurrences);
            if (occurrences.empty())
                faults << "word " << id << " has a map but no occurrence\n";
        } catch (const HierarchicalException& e) {
            faults << "word " << id << ": " << FormatHierarchicalException(e);
        }
    }
    for (int set = 0; set < 2; ++set) {
        CheckOverlaps(blocks[set], "map blocks", faults);
        CheckOverlaps(chunks[set], "occurrence chunks", faults);
    }
    return faults.str();
}
