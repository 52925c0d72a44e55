// Document data: one opaque record per document, stored by document ID, and
// the list of document IDs ordered by their records under the host's
// comparator (searched to find the documents whose record equals a key).
//
// .docData body: the records one after another, appended at the data end.
// .docToc entries (ascending document ID): the ID, and in variable-size mode
// the record's offset in the .docData body; in fixed-size mode a record
// lies at entry index x record size. A document whose ID is below the
// current set's first ID is in the compaction set (.docTocCpt, .docDataCpt).
//
// Without a comparator of the host's, records are ordered by the default
// comparator (bytes as unsigned values, the shorter of two equal prefixes
// first), so the list can always be searched by halving.

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/qie.h"
#include "engine/qie_io.h"

using namespace qie;

namespace {

WimbrelDocDataComparator& DefaultComparator()
{
    static WimbrelDocDataComparator comparator;
    return comparator;
}

// Index of the document's entry in the table, or -1.
long FindEntry(const CQIE::DocTOCFile& table, int docID)
{
    const size_t perEntry = static_cast<size_t>(table.entrySize / 4);
    const size_t index = table.FirstEntryFrom(docID);
    if (index < table.Count() && table.At(index * perEntry) == docID)
        return static_cast<long>(index);
    return -1;
}

} // namespace

size_t CQIE::DocTOCFile::Count() const
{
    const size_t perEntry = static_cast<size_t>(entrySize / 4);
    if (perEntry == 0 || entryCount <= 0)
        return 0;
    if (paged)
        return static_cast<size_t>(entryCount);
    return std::min(static_cast<size_t>(entryCount), entries.size() / perEntry);
}

int32_t CQIE::DocTOCFile::At(size_t i) const
{
    if (paged)
        return paged->Int32(info.headerLength + static_cast<long long>(i) * 4, swap);
    return entries[i];
}

size_t CQIE::DocTOCFile::FirstEntryFrom(int32_t docID) const
{
    const size_t perEntry = static_cast<size_t>(entrySize / 4);
    size_t low = 0;
    size_t high = Count();
    // Read where needed, the entries are guessed from the IDs first (they
    // ascend by one but for removed documents and those without a record),
    // so that a lookup reads a page or two of them rather than one per
    // halving.
    const long long entryBytes = static_cast<long long>(perEntry) * 4;
    constexpr long long kPage = qie::PagedFile::kPageSize;
    for (int guesses = 0; paged && entryBytes > 0 && guesses < 4 && high - low > 64; ++guesses) {
        const int64_t lowID = At(low * perEntry);
        const int64_t highID = At((high - 1) * perEntry);
        if (docID <= lowID)
            return low;
        if (docID > highID)
            return high;
        // IDs rise by one at least from an entry to the next: the ID's
        // entry lies no further from either end than the IDs differ (where
        // they rise by one, exactly there).
        const size_t below = std::min<size_t>(high - 1, static_cast<size_t>(highID - docID));
        const size_t first = std::max(low + 1, high - 1 - below);
        const size_t last = std::min(high - 1, low + static_cast<size_t>(docID - lowID));
        low = first - 1;
        high = last + 1;
        if (high - low <= 64)
            break;
        const double share = static_cast<double>(docID - lowID) / static_cast<double>(highID - lowID);
        const size_t guess = std::clamp<size_t>(low + static_cast<size_t>(share * static_cast<double>(high - 1 - low)),
                                                low + 1, high - 1);
        // The entries of the guess's page (a read brings them all), then
        // the side the ID is on: the next guess starts from what this page
        // holds, and each reads one page more.
        const long long page = (info.headerLength + static_cast<long long>(guess) * entryBytes) / kPage;
        const long long pageStart = page * kPage - info.headerLength; // bytes into the entries
        const size_t firstInPage = pageStart <= 0 ? 0 : static_cast<size_t>((pageStart + entryBytes - 1) / entryBytes);
        const size_t lastInPage = static_cast<size_t>((pageStart + kPage - 1) / entryBytes);
        const size_t from = std::max(low + 1, std::min(firstInPage, guess));
        const size_t to = std::min(high - 1, std::max(lastInPage, guess));
        if (At(from * perEntry) < docID && docID <= At(to * perEntry)) {
            low = from + 1;
            high = to + 1;
            break;
        }
        if (At(from * perEntry) >= docID)
            high = from + 1;
        else
            low = to + 1;
    }
    while (low < high) {
        const size_t middle = (low + high) / 2;
        if (At(middle * perEntry) < docID)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

void CQIE::GetFilesForDocID(int docID, DocTOCFile** table, DocDataFile** data)
{
    // While a compaction copies the records, a deleted document's record
    // was left behind in the current set; it stays readable there (the
    // sorted list still names it) until the compacted files take over.
    bool compacted = docID < mSets[0].docToc.firstID;
    if (compacted && FindEntry(mSets[1].docToc, docID) < 0 && FindEntry(mSets[0].docToc, docID) >= 0)
        compacted = false;
    OccurrenceSet& set = compacted ? mSets[1] : mSets[0];
    *table = &set.docToc;
    *data = &set.docData;
}

namespace {

// The record size a call means, after the checks of the index's mode.
int CheckedRecordSize(int mode, int size)
{
    if (mode == 0)
        return -1;
    if (mode > 0)
        return (size == 0 || size == mode) ? mode : -1;
    return size >= 1 ? size : -1;
}

// Size of the record of entry `index` in variable-size mode.
long long VariableRecordSize(const CQIE::DocTOCFile& table, const CQIE::DocDataFile& data, size_t index)
{
    const long long offset = table.At(index * 2 + 1);
    const long long end = index + 1 < table.Count() ? table.At((index + 1) * 2 + 1) : data.dataEnd;
    return end - offset;
}

} // namespace

void CQIE::SetDocData(int docID, const void* record, int size)
{
    SetDocData(docID, record, size, false);
}

void CQIE::SetDocData(int docID, const void* record, int size, bool toCompactionSet)
{
    Locked(kWhenSetDocData, [&] {
        RequireOpen(kWhenSetDocData);
        DocTOCFile* table = nullptr;
        DocDataFile* data = nullptr;
        if (toCompactionSet) {
            table = &mSets[1].docToc;
            data = &mSets[1].docData;
        } else {
            GetFilesForDocID(docID, &table, &data);
        }
        const int recordSize = CheckedRecordSize(mDocDataSize, size);
        if (recordSize < 0 || (record == nullptr && recordSize > 0))
            Fail(kErrDocDataSize, kWhenSetDocData);
        if (docID < 0 || docID >= mNextDocID)
            Fail(kErrNoDocData, kWhenSetDocData);

        const char* bytes = static_cast<const char*>(record);
        if (mSwapper && Swaps(data->info.order)) {
            mDocDataScratch.assign(static_cast<const unsigned char*>(record),
                                    static_cast<const unsigned char*>(record) + recordSize);
            mSwapper->SwapDocData(this, mDocDataScratch.data(), recordSize);
            bytes = reinterpret_cast<const char*>(mDocDataScratch.data());
        }

        const size_t perEntry = static_cast<size_t>(table->entrySize / 4);
        const long long header = data->info.headerLength;
        if (docID < table->nextID) {
            const long index = FindEntry(*table, docID);
            if (index < 0)
                Fail(kErrNoDocData, kWhenSetDocData);
            long long offset = 0;
            if (mDocDataSize == -1) {
                if (VariableRecordSize(*table, *data, static_cast<size_t>(index)) != recordSize)
                    Fail(kErrDocDataSizeChange, kWhenSetDocData);
                offset = table->At(static_cast<size_t>(index) * perEntry + 1);
            } else {
                offset = static_cast<long long>(index) * mDocDataSize;
            }
            MarkChanged();
            data->file->SetCursorPos(header + offset, basic_binstream::kFromStart);
            data->file->Write(bytes, recordSize);
        } else {
            if (static_cast<long long>(data->dataEnd) + recordSize > std::numeric_limits<int32_t>::max())
                throw std::length_error("document data file full");
            MarkChanged();
            if (table->entryCount == 0)
                table->firstID = docID;
            if (table->firstChangedEntry == -1)
                table->firstChangedEntry = table->entryCount;
            table->entries.resize(table->Count() * perEntry);
            table->entries.push_back(docID);
            if (perEntry == 2)
                table->entries.push_back(data->dataEnd);
            ++table->entryCount;
            table->nextID = docID + 1;
            data->file->SetCursorPos(header + data->dataEnd, basic_binstream::kFromStart);
            data->file->Write(bytes, recordSize);
            data->dataEnd += recordSize;
        }
        SetLastActivityTime();
    });
}

int CQIE::GetDocDataSize(int docID)
{
    return Locked(kWhenGetDocDataSize, [&] {
        RequireOpen(kWhenGetDocDataSize);
        int size = mDocDataSize;
        if (mDocDataSize == -1) {
            DocTOCFile* table = nullptr;
            DocDataFile* data = nullptr;
            GetFilesForDocID(docID, &table, &data);
            const long index = FindEntry(*table, docID);
            if (index < 0)
                Fail(kErrNoDocData, kWhenGetDocDataSize);
            size = static_cast<int>(VariableRecordSize(*table, *data, static_cast<size_t>(index)));
        }
        SetLastActivityTime();
        return size;
    });
}

void CQIE::GetDocData(int docID, void* buffer, int size)
{
    GetDocData(docID, buffer, size, true, nullptr, nullptr);
}

void CQIE::GetDocData(int docID, void* buffer, int size, bool readData, bool* hasNext, int* nextID)
{
    Locked(kWhenGetDocData, [&] {
        RequireOpen(kWhenGetDocData);
        const int recordSize = CheckedRecordSize(mDocDataSize, size);
        if (recordSize < 0)
            Fail(kErrDocDataSize, kWhenGetDocData);
        DocTOCFile* table = nullptr;
        DocDataFile* data = nullptr;
        GetFilesForDocID(docID, &table, &data);
        const long index = FindEntry(*table, docID);
        if (index < 0)
            Fail(kErrNoDocData, kWhenGetDocData);
        const size_t perEntry = static_cast<size_t>(table->entrySize / 4);
        if (hasNext && nextID) {
            *hasNext = static_cast<size_t>(index) + 1 < table->Count();
            if (*hasNext)
                *nextID = table->At((static_cast<size_t>(index) + 1) * perEntry);
        }
        if (readData) {
            long long offset = 0;
            long long count = recordSize;
            if (mDocDataSize == -1) {
                offset = table->At(static_cast<size_t>(index) * perEntry + 1);
                // Never more than the record, whatever the buffer's size.
                count = std::min(count, VariableRecordSize(*table, *data, static_cast<size_t>(index)));
            } else {
                offset = static_cast<long long>(index) * mDocDataSize;
            }
            if (count > 0) {
                data->file->SetCursorPos(data->info.headerLength + offset, basic_binstream::kFromStart);
                data->file->Read(static_cast<char*>(buffer), count, true);
                if (mSwapper && Swaps(data->info.order))
                    mSwapper->SwapDocData(this, buffer, static_cast<int>(count));
            }
        }
        SetLastActivityTime();
    });
}

void CQIE::GetDocDataList(const std::vector<int>& docIDs, std::string& records, std::vector<size_t>& offsets)
{
    Locked(kWhenGetDocData, [&] {
        RequireOpen(kWhenGetDocData);
        const size_t count = docIDs.size();
        struct Place {
            DocDataFile* data = nullptr;
            long long offset = 0;
        };
        std::vector<Place> places(count);
        offsets.assign(count + 1, 0);
        for (size_t i = 0; i < count; ++i) {
            long long size = 0;
            if (mDocDataSize != 0) {
                DocTOCFile* table = nullptr;
                GetFilesForDocID(docIDs[i], &table, &places[i].data);
                const long index = FindEntry(*table, docIDs[i]);
                if (index < 0)
                    Fail(kErrNoDocData, kWhenGetDocData);
                const size_t perEntry = static_cast<size_t>(table->entrySize / 4);
                if (mDocDataSize == -1) {
                    places[i].offset = table->At(static_cast<size_t>(index) * perEntry + 1);
                    size = VariableRecordSize(*table, *places[i].data, static_cast<size_t>(index));
                } else {
                    places[i].offset = static_cast<long long>(index) * mDocDataSize;
                    size = mDocDataSize;
                }
            }
            offsets[i + 1] = offsets[i] + static_cast<size_t>(std::max(size, 0LL));
        }
        records.resize(offsets[count]);
        // Read in the files' order, which keeps the cache's blocks in use.
        std::vector<size_t> order(count);
        for (size_t i = 0; i < count; ++i)
            order[i] = i;
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return places[a].data != places[b].data ? places[a].data < places[b].data
                                                    : places[a].offset < places[b].offset;
        });
        for (const size_t i : order) {
            const long long size = static_cast<long long>(offsets[i + 1] - offsets[i]);
            if (size <= 0)
                continue;
            DocDataFile& data = *places[i].data;
            char* out = &records[offsets[i]];
            data.file->SetCursorPos(data.info.headerLength + places[i].offset, basic_binstream::kFromStart);
            data.file->Read(out, size, true);
            if (mSwapper && Swaps(data.info.order))
                mSwapper->SwapDocData(this, out, static_cast<int>(size));
        }
        SetLastActivityTime();
    });
}

namespace {

// Records read by a sort between two chances for waiting reads.
constexpr size_t kDocSortPartRecords = 1024;

void ReadRecord(CQIE& engine, int docID, std::vector<unsigned char>& out)
{
    const int size = engine.GetDocDataSize(docID);
    out.resize(static_cast<size_t>(std::max(size, 0)));
    if (size > 0)
        engine.GetDocData(docID, out.data(), size);
}

} // namespace

void CQIE::SortDocDataIfNeeded()
{
    Locked(kWhenSortDocData, [&] { SortDocData(); });
}

void CQIE::SortDocData()
{
    {
        if (!HasDocData() || !mToc)
            return;
        EnsureDocSorted();
        const DocTOCFile& table = mSets[0].docToc;
        const size_t perEntry = static_cast<size_t>(table.entrySize / 4);
        std::vector<int32_t>& ids = mDocSorted.ids;
        const size_t tableCount = table.Count();
        if (ids.size() < tableCount) {
            for (size_t i = ids.size(); i < tableCount; ++i)
                ids.push_back(table.At(i * perEntry));
            MarkChanged();
            mDocSorted.changed = true;
        }
        if (ids.size() <= mDocSorted.orderedCount)
            return;
        MarkChanged();
        mDocSorted.changed = true;

        WimbrelDocDataComparator& comparator = mComparator ? *mComparator : DefaultComparator();
        const auto compare = [&](std::vector<unsigned char>& a, std::vector<unsigned char>& b) {
            return comparator.CompareDocData(this, a.data(), static_cast<int>(a.size()), b.data(),
                                             static_cast<int>(b.size()));
        };

        // Searches and reads use none of the list: those that wait get in
        // between parts of the records' reading.
        size_t inPart = 0;
        const auto read = [&](int docID, std::vector<unsigned char>& out) {
            if (++inPart >= kDocSortPartRecords) {
                inPart = 0;
                LetReadsIn();
            }
            ReadRecord(*this, docID, out);
        };

        // The new entries' records are read once and sorted in memory.
        const size_t ordered = mDocSorted.orderedCount;
        const size_t added = ids.size() - ordered;
        std::vector<std::vector<unsigned char>> records(added);
        std::vector<size_t> order(added);
        for (size_t i = 0; i < added; ++i) {
            read(ids[ordered + i], records[i]);
            order[i] = i;
        }
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return compare(records[a], records[b]) < 0; });

        // Merge into the ordered part; equal records keep the older first.
        // Few new entries are placed by halving, many by one merge walk.
        std::vector<int32_t> merged;
        merged.reserve(ids.size());
        std::vector<unsigned char> prefixRecord;
        const double halvingCost = static_cast<double>(added) * std::log2(static_cast<double>(ordered) + 2.0);
        size_t from = 0;
        if (halvingCost < static_cast<double>(ordered)) {
            for (const size_t k : order) {
                size_t low = from;
                size_t high = ordered;
                while (low < high) {
                    const size_t middle = (low + high) / 2;
                    read(ids[middle], prefixRecord);
                    if (compare(records[k], prefixRecord) < 0)
                        high = middle;
                    else
                        low = middle + 1;
                }
                merged.insert(merged.end(), ids.begin() + static_cast<long>(from), ids.begin() + static_cast<long>(low));
                merged.push_back(ids[ordered + k]);
                from = low;
            }
        } else {
            bool loaded = false;
            for (const size_t k : order) {
                while (from < ordered) {
                    if (!loaded) {
                        read(ids[from], prefixRecord);
                        loaded = true;
                    }
                    if (compare(records[k], prefixRecord) < 0)
                        break;
                    merged.push_back(ids[from++]);
                    loaded = false;
                }
                merged.push_back(ids[ordered + k]);
            }
        }
        merged.insert(merged.end(), ids.begin() + static_cast<long>(from), ids.begin() + static_cast<long>(ordered));
        ids.swap(merged);
        mDocSorted.orderedCount = ids.size();
    }
}

bool CQIE::SearchDocData(int& docID, void* key, int keySize, bool keepPendingInBatch)
{
    return Locked(kWhenSearchDocData, [&] {
        std::vector<int> found;
        if (!SearchDocData(found, key, keySize, keepPendingInBatch))
            return false;
        docID = found.front();
        return true;
    });
}

bool CQIE::SearchDocData(std::vector<int>& docIDs, void* key, int keySize, bool keepPendingInBatch)
{
    return Locked(kWhenSearchDocData, [&] {
        RequireOpen(kWhenSearchDocData);
        docIDs.clear();
        const int recordSize = CheckedRecordSize(mDocDataSize, keySize);
        if (recordSize < 0 || (key == nullptr && recordSize > 0))
            Fail(kErrDocDataSize, kWhenSearchDocData);
        EnsureDocSorted();
        if (!(keepPendingInBatch && mBatchNesting > 0)) {
            SortDocDataIfNeeded();
            SortDelDocsIfNeeded();
        }
        WimbrelDocDataComparator& comparator = mComparator ? *mComparator : DefaultComparator();
        std::vector<unsigned char> keyCopy(static_cast<const unsigned char*>(key),
                                           static_cast<const unsigned char*>(key) + recordSize);
        std::vector<unsigned char> record;
        // Sign of key versus the record of sorted entry i.
        const auto compareAt = [&](size_t i) {
            ReadRecord(*this, mDocSorted.ids[i], record);
            return comparator.CompareDocData(this, keyCopy.data(), recordSize, record.data(),
                                             static_cast<int>(record.size()));
        };

        // Only the ordered part can be searched by halving.
        size_t low = 0;
        size_t high = mDocSorted.orderedCount;
        while (low < high) {
            const size_t middle = (low + high) / 2;
            const int order = compareAt(middle);
            if (order > 0) {
                low = middle + 1;
            } else if (order < 0) {
                high = middle;
            } else {
                size_t first = low;
                size_t last = middle;
                while (first < last) {
                    const size_t m = (first + last) / 2;
                    if (compareAt(m) > 0)
                        first = m + 1;
                    else
                        last = m;
                }
                size_t end = high;
                size_t after = middle + 1;
                while (after < end) {
                    const size_t m = (after + end) / 2;
                    if (compareAt(m) < 0)
                        end = m;
                    else
                        after = m + 1;
                }
                low = first;
                high = after;
                break;
            }
        }
        if (low < high && low < mDocSorted.orderedCount && compareAt(low) == 0) {
            std::vector<int> range(mDocSorted.ids.begin() + static_cast<long>(low),
                                   mDocSorted.ids.begin() + static_cast<long>(high));
            std::sort(range.begin(), range.end());
            const auto deletedEnd = mDeleted.ids.begin() + static_cast<long>(mDeleted.sortedCount);
            for (const int id : range) {
                if (!std::binary_search(mDeleted.ids.begin(), deletedEnd, id))
                    docIDs.push_back(id);
            }
        }
        SetLastActivityTime();
        return !docIDs.empty();
    });
}
