// Adding documents (folded, split into words, one occurrence per word) and
// marking documents deleted.
//
// An occurrence's position is (word number << field bits) | field; word
// numbers run on across a document's fields. The one-character word U+2182
// keeps its word number but is not indexed, so phrases never match across it.

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/qie.h"
#include "engine/qie_text.h"
#include "foundation/text/unicodeworddelimiter.h"

namespace {

// The most fold buffer kept between documents.
constexpr unsigned long kKeptFoldBuffer = 8ul << 20;

} // namespace

int CQIE::AddDoc(const unsigned short* text, int length)
{
    return Locked(kWhenAddDoc, [&] {
        std::vector<const unsigned short*> texts(static_cast<size_t>(mFieldCount), nullptr);
        std::vector<int> lengths(static_cast<size_t>(mFieldCount), 0);
        texts[0] = text;
        lengths[0] = length;
        return AddDoc(texts.data(), lengths.data());
    });
}

int CQIE::AddDoc(const unsigned short** fieldTexts, int* fieldLengths)
{
    return AddDoc(fieldTexts, fieldLengths, nullptr);
}

int CQIE::NewDocID()
{
    if (mNextDocID == std::numeric_limits<int32_t>::max())
        throw std::overflow_error("no document ID left");
    MarkChanged();
    return mNextDocID++;
}

int CQIE::AddDoc(const unsigned short** fieldTexts, int* fieldLengths, WimbrelTextPieces** fieldPieces)
{
    return Locked(kWhenAddDoc, [&] {
        RequireOpen(kWhenAddDoc);
        const int docID = NewDocID();
        SplitWords({mFieldCount, mFieldBits, mFieldMask, mFoldPiece}, fieldTexts, fieldLengths, fieldPieces,
                   mFoldBuffer,
                   [&](const unsigned char* word, int position) { AddWordOccurrence(word, docID, position); });
        // A large document's buffer is not kept for the next one.
        if (mFoldBuffer.capacity() > kKeptFoldBuffer)
            amortizedmemblock(2.0f, true).swap(mFoldBuffer);
        SetLastActivityTime();
        return docID;
    });
}

namespace {

// The words of a document (each ended by a 0) and their positions.
class PreparedDoc : public WimbrelPreparedDoc {
public:
    std::string words;
    std::vector<int32_t> positions;
    int fieldCount = 0;
};

// The document doc, prepared for an index of fieldCount fields.
const PreparedDoc* PreparedFor(const WimbrelPreparedDoc& doc, int fieldCount)
{
    const auto* prepared = dynamic_cast<const PreparedDoc*>(&doc);
    if (!prepared || prepared->fieldCount != fieldCount)
        throw std::invalid_argument("a document prepared for another index");
    return prepared;
}

} // namespace

std::unique_ptr<WimbrelPreparedDoc> CQIE::PrepareDoc(const unsigned short** fieldTexts, int* fieldLengths,
                                                     WimbrelTextPieces** fieldPieces)
{
    WordSplitting splitting{};
    {
        // Not an operation: the settings only, whatever runs meanwhile.
        CMutexLocker lock(mMutex);
        splitting = {mFieldCount, mFieldBits, mFieldMask, mFoldPiece};
    }
    auto prepared = std::make_unique<PreparedDoc>();
    prepared->fieldCount = splitting.fieldCount;
    amortizedmemblock fold(2.0f, true);
    Guard(kWhenAddDoc, [&] {
        SplitWords(splitting, fieldTexts, fieldLengths, fieldPieces, fold,
                   [&](const unsigned char* word, int position) {
                       prepared->words.append(reinterpret_cast<const char*>(word));
                       prepared->words.push_back('\0');
                       prepared->positions.push_back(position);
                   });
    });
    return prepared;
}

int CQIE::AddPreparedDoc(const WimbrelPreparedDoc& doc)
{
    return Locked(kWhenAddDoc, [&] {
        RequireOpen(kWhenAddDoc);
        const PreparedDoc* prepared = PreparedFor(doc, mFieldCount);
        const int docID = NewDocID();
        const char* word = prepared->words.data();
        for (const int32_t position : prepared->positions) {
            AddWordOccurrence(reinterpret_cast<const unsigned char*>(word), docID, position);
            word += std::strlen(word) + 1;
        }
        SetLastActivityTime();
        return docID;
    });
}

int CQIE::AddPreparedDocUnseen(const WimbrelPreparedDoc& doc)
{
    return Locked(kWhenAddDoc, [&] {
        RequireOpen(kWhenAddDoc);
        const PreparedDoc* prepared = PreparedFor(doc, mFieldCount);
        PrepareWordAdditions(prepared->positions.size(), prepared->words.size() + 8 * prepared->positions.size());
        const int docID = NewDocID();
        mUnseenDocs.push_back(docID);
        try {
            const char* word = prepared->words.data();
            size_t inPart = 0;
            for (const int32_t position : prepared->positions) {
                if (inPart == mAddPartWords || (inPart >= kAddPartWordsWhenReadsWait && mReadsWaiting.load() > 0)) {
                    inPart = 0;
                    LetReadsIn();
                }
                // A full buffer's block is made in parts too.
                if (mTempBuffer.size() >= mTempBufferCapacity)
                    WriteTempBlockInParts();
                AddWordOccurrence(reinterpret_cast<const unsigned char*>(word), docID, position);
                word += std::strlen(word) + 1;
                ++inPart;
            }
        } catch (...) {
            // Never seen: what was added of it goes as a removed document's.
            try {
                RemoveDoc(docID);
                ShowDoc(docID);
            } catch (...) {
                // Unseen it stays, flushed as removed.
            }
            throw;
        }
        SetLastActivityTime();
        return docID;
    });
}

void CQIE::ShowDoc(int docID)
{
    Locked(kWhenAddDoc, [&] {
        const auto unseen = std::find(mUnseenDocs.begin(), mUnseenDocs.end(), docID);
        if (unseen == mUnseenDocs.end())
            return;
        mUnseenDocs.erase(unseen);
        // A flush meanwhile wrote it as removed.
        MarkChanged();
        mDeleted.changed = true;
    });
}

void CQIE::SplitWords(const WordSplitting& splitting, const unsigned short** fieldTexts, const int* fieldLengths,
                      WimbrelTextPieces** fieldPieces, amortizedmemblock& fold,
                      const std::function<void(const unsigned char*, int)>& word)
{
    // Word numbers beyond this would not fit in a position.
    const int maxWordNumber = std::numeric_limits<int32_t>::max() >> splitting.fieldBits;
    unsigned char utf8[CQIEText::kMaxWordBytes + 1];
    const CUnicodeWordDelimiter* delimiter = CUnicodeWordDelimiter::GetDefaultDelimiter();
    int wordNumber = 0;
    std::vector<unsigned short> input;
    for (int field = 0; field < splitting.fieldCount && wordNumber < maxWordNumber; ++field) {
        WimbrelTextPieces* pieces = fieldPieces ? fieldPieces[field] : nullptr;
        const unsigned short* text = fieldTexts ? fieldTexts[field] : nullptr;
        const int length = fieldLengths ? fieldLengths[field] : 0;
        if (pieces == nullptr && (text == nullptr || length <= 0))
            continue;
        // Folding goes unit by unit, so a text is folded a piece at a
        // time; the words of each piece are indexed up to the first one
        // that the next piece may still change (the splitter looks at
        // most two units past a word), which moves on with the rest.
        std::vector<unsigned short> pending;
        int from = 0;
        for (;;) {
            // A word longer than a few pieces: the rest goes in one piece,
            // or pieces as long as the word (else each piece would scan
            // it again).
            const bool longWord = pending.size() > 4u * static_cast<unsigned>(splitting.foldPiece);
            const unsigned short* units;
            int n;
            bool last;
            if (pieces) {
                input.clear();
                const size_t most = longWord ? pending.size() : static_cast<size_t>(splitting.foldPiece);
                last = !Guard(kWhenFolding, [&] { return pieces->NextPiece(input, most); }) || input.empty();
                units = input.data();
                n = static_cast<int>(input.size());
            } else {
                n = std::min(longWord ? length - from : splitting.foldPiece, length - from);
                units = text + from;
                from += n;
                last = from >= length;
            }
            Guard(kWhenFolding, [&] { CQIEText::SimplifyText(units, n, fold, nullptr); });
            const auto* folded = reinterpret_cast<const unsigned short*>(fold.data());
            unsigned count = static_cast<unsigned>(fold.size() / 2);
            if (!pending.empty()) {
                pending.insert(pending.end(), folded, folded + count);
                folded = pending.data();
                count = static_cast<unsigned>(pending.size());
            }
            unsigned start = 0;
            unsigned wordLength = 0;
            unsigned done = count;
            while (wordNumber < maxWordNumber && delimiter->GetNextWord(folded, count, start, wordLength)) {
                if (!last && start + wordLength + 2 > count) {
                    done = start;
                    break;
                }
                if (CQIEText::IsStopWord(folded + start, wordLength))
                    continue;
                if (wordLength != 1 || folded[start] != CQIEText::kUnindexedWord) {
                    CQIEText::WordToUTF8(folded + start, wordLength, utf8);
                    word(utf8, (wordNumber << splitting.fieldBits) | (field & splitting.fieldMask));
                }
                ++wordNumber;
            }
            if (last || wordNumber >= maxWordNumber)
                break;
            if (folded == pending.data())
                pending.erase(pending.begin(), pending.begin() + done);
            else
                pending.assign(folded + done, folded + count);
        }
    }
}

// Called for every word of every document, so it goes to the dictionary's
// hash and the occurrence buffer directly. REQUIRES: the engine mutex held.
void CQIE::AddWordOccurrence(const unsigned char* word, int docID, int position)
{
    Guard(kWhenAddWordOccurrence, [&] {
        MarkChanged();
        const uint32_t length = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(word)));
        EnsureWordHash();
        int wordID = LookupWordHash(word, length);
        if (wordID < 0)
            wordID = CreateWord(word);
        if (mTempBuffer.size() >= mTempBufferCapacity)
            FlushTempBlock();
        BufferTempItem(TempItem{wordID, docID, position});
    });
}

void CQIE::RemoveDoc(int docID)
{
    Locked(kWhenRemoveDoc, [&] {
        RequireOpen(kWhenRemoveDoc);
        // IDs never issued are not documents; one already in the sorted part
        // of the list stays counted once.
        if (docID < 0 || docID >= mNextDocID)
            return;
        const auto sortedEnd = mDeleted.ids.begin() + static_cast<long>(mDeleted.sortedCount);
        if (std::binary_search(mDeleted.ids.begin(), sortedEnd, docID))
            return;
        MarkChanged();
        mDeleted.ids.push_back(docID);
        mDeleted.changed = true;
        SetLastActivityTime();
    });
}

void CQIE::RemoveDocs(const std::vector<int>& docIDs)
{
    Locked(kWhenRemoveDoc, [&] {
        RequireOpen(kWhenRemoveDoc);
        SortDelDocsIfNeeded();
        mDeleted.suspended = true;
        try {
            for (const int docID : docIDs) {
                if (!IsDocRemoved(docID))
                    RemoveDoc(docID);
            }
        } catch (...) {
            mDeleted.suspended = false;
            throw;
        }
        mDeleted.suspended = false;
    });
}

void CQIE::RemoveAllDocsExcept(std::vector<int>& keptDocIDs)
{
    Locked(kWhenRemoveDoc, [&] {
        RequireOpen(kWhenRemoveDoc);
        std::sort(keptDocIDs.begin(), keptDocIDs.end());
        SortDelDocsIfNeeded();

        const std::vector<int32_t>& deleted = mDeleted.ids;
        const size_t deletedEnd = mDeleted.sortedCount;
        size_t deletedAt = 0;
        size_t keptAt = 0;
        std::vector<int32_t> collected;
        const auto visit = [&](int32_t docID) {
            while (deletedAt < deletedEnd && deleted[deletedAt] < docID)
                ++deletedAt;
            while (keptAt < keptDocIDs.size() && keptDocIDs[keptAt] < docID)
                ++keptAt;
            if (keptAt < keptDocIDs.size() && keptDocIDs[keptAt] == docID)
                return;
            if (deletedAt < deletedEnd && deleted[deletedAt] == docID)
                return;
            collected.push_back(docID);
        };
        const auto walk = [&](const DocTOCFile& table, int32_t fromID) {
            const size_t perEntry = static_cast<size_t>(table.entrySize / 4);
            const size_t count = table.Count();
            for (size_t i = table.FirstEntryFrom(fromID); i < count; ++i)
                visit(table.entries[i * perEntry]);
        };
        if (HasDocData()) {
            walk(mSets[1].docToc, std::numeric_limits<int32_t>::min());
            walk(mSets[0].docToc, mSets[0].docToc.firstID);
        }
        if (!collected.empty()) {
            MarkChanged();
            mDeleted.ids.insert(mDeleted.ids.end(), collected.begin(), collected.end());
            mDeleted.changed = true;
        }
        SetLastActivityTime();
    });
}
