/*
 * Folds UTF-16 text by table: a unit's high byte picks a page, its low byte an offset into that
 * page's pool, and the entry there is the output. Slots without a mapping point at kUnmappedIndex,
 * so MapText needs no null test. LoadPage checks each offset against its pool while reading, which
 * lets MapText follow loaded entries without checking them again. The string form runs the pointer
 * form over chunks and enlarges the target until each chunk fits.
 */
#include "foundation/text/unicodemappingtable.h"

#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "foundation/text/unicodestreams.h"

namespace {

constexpr int kUnitsPerPage = 256;
// Source units mapped per call in the string form, so that the target room
// always fits an int.
constexpr size_t kStringChunk = size_t{1} << 24;
constexpr size_t kMinimumRoom = 16;

constexpr std::array<short, kUnitsPerPage> kUnmappedIndex = [] {
    std::array<short, kUnitsPerPage> index{};
    index.fill(CUnicodeMappingTable::kUnmapped);
    return index;
}();

} // namespace

// Reads the packed stream with bounds checks.
class CUnicodeMappingTable::StreamReader {
public:
    StreamReader(const signed char* data, int length) : mData(data), mLength(length) {}

    bool AtEnd() const { return mPos >= mLength; }
    // Byte and Unit do not check bounds, so LoadPage asks here for a whole field before reading
    // it.
    bool Has(long bytes) const { return bytes <= static_cast<long>(mLength) - mPos; }
    unsigned int Byte() { return static_cast<unsigned char>(mData[mPos++]); }
    unsigned int Unit()
    {
        // Read in its own statement because the operands of | have no fixed evaluation order;
        // bytes 0x12, 0x34 must give 0x1234.
        const unsigned int high = Byte();
        return (high << 8) | Byte();
    }

private:
    const signed char* mData;
    int mLength;
    int mPos = 0;
};

CUnicodeMappingTable::CUnicodeMappingTable()
{
    // The slots hold indeterminate values at this point, so they are set directly; FreePage would
    // read owned and might delete garbage.
    InitMappingTable();
    for (int i = 0; i < kDefaultMappingPageCount; ++i) {
        const UnicodeMappingPage& page = kDefaultMappingPages[i];
        mPages[page.page] = Page{page.pool, page.poolLength, page.index, false};
    }
}

CUnicodeMappingTable::~CUnicodeMappingTable() { UnloadMappingTable(); }

const CUnicodeMappingTable* CUnicodeMappingTable::GetDefaultTable()
{
    static const CUnicodeMappingTable* const table = new CUnicodeMappingTable;
    return table;
}

bool CUnicodeMappingTable::LoadMappingTable(const signed char* data, int length)
{
    UnloadMappingTable();
    if (length < 0 || (data == nullptr && length > 0))
        return false;
    StreamReader in(data, length);
    while (!in.AtEnd()) {
        if (!LoadPage(in)) {
            // Drops the pages of earlier records as well as the half-filled one that LoadPage left
            // in its slot.
            UnloadMappingTable();
            return false;
        }
    }
    return true;
}

bool CUnicodeMappingTable::LoadPage(StreamReader& in)
{
    if (!in.Has(3))
        return false;
    Page& page = mPages[in.Byte()];
    FreePage(page); // a later record replaces an earlier one
    const int poolLength = static_cast<int>(in.Unit());
    // The extra 2 covers the first and last bytes, read after the pool.
    if (!in.Has(2L * poolLength + 2))
        return false;
    unsigned short* pool = new unsigned short[std::max(poolLength, 1)];
    short* index = new short[kUnitsPerPage];
    // The slot takes ownership before the remaining checks, so a later return of false leaks
    // nothing: LoadMappingTable unloads all pages.
    page = Page{pool, poolLength, index, true};
    std::fill(index, index + kUnitsPerPage, kUnmapped);
    for (int i = 0; i < poolLength; ++i)
        pool[i] = static_cast<unsigned short>(in.Unit());
    const unsigned int first = in.Byte();
    const unsigned int last = in.Byte();
    if (first > last || !in.Has(2L * (last - first + 1)))
        return false;
    // low is wider than a byte so that the loop can end when last is 255.
    for (unsigned int low = first; low <= last; ++low) {
        const short offset = static_cast<short>(in.Unit());
        // The range tests come first because they guard the read of pool[offset]. In a pool of 4
        // units, an entry of length 1 at offset 2 ends at 2 + 1 + 1 = 4 and passes; length 2 would
        // end at 5 and is refused.
        if (offset != kUnmapped && (offset < 0 || offset >= poolLength || offset + 1 + pool[offset] > poolLength))
            return false;
        index[low] = offset;
    }
    return true;
}

void CUnicodeMappingTable::FreePage(Page& page)
{
    if (page.owned) {
        delete[] page.pool;
        delete[] page.index;
    }
    page = Page{nullptr, 0, kUnmappedIndex.data(), false};
}

void CUnicodeMappingTable::UnloadMappingTable()
{
    for (Page& page : mPages)
        FreePage(page);
}

void CUnicodeMappingTable::InitMappingTable()
{
    for (Page& page : mPages)
        page = Page{nullptr, 0, kUnmappedIndex.data(), false};
}

bool CUnicodeMappingTable::MapText(const unsigned short* source, int sourceCount, int& sourcePos,
                                   unsigned short* target, int targetCount, int& targetPos, int* positions) const
{
    if (sourcePos < 0 || targetPos < 0 || targetPos > targetCount)
        return false;
    int s = sourcePos;
    int t = targetPos;
    bool done = true;
    while (s < sourceCount) {
        const unsigned short c = source[s];
        const Page& page = mPages[c >> 8];
        const short offset = page.index[c & 0xFF];
        if (offset == kUnmapped) {
            if (t >= targetCount) {
                done = false;
                break;
            }
            target[t] = c;
            if (positions)
                positions[t] = s;
            ++t;
        } else {
            const unsigned short* entry = page.pool + offset;
            const int n = entry[0];
            // An entry is written whole or not at all, so a stop leaves s on a unit that can be
            // retried. Room is counted for kNoOutput too: a removed unit needs one free place
            // although it writes nothing.
            if (n > targetCount - t) {
                done = false;
                break;
            }
            for (int k = 1; k <= n; ++k) {
                if (entry[k] == kNoOutput)
                    continue;
                target[t] = entry[k];
                if (positions)
                    positions[t] = s;
                ++t;
            }
        }
        ++s;
    }
    sourcePos = s;
    targetPos = t;
    // t can equal targetCount here, which is why positions needs one entry more than target.
    if (done && positions)
        positions[t] = s;
    return done;
}

void CUnicodeMappingTable::MapText(const ustring& source, ustring& target) const
{
    // Happens before source is read, so source and target must be different strings.
    target.clear();
    size_t written = 0;
    for (size_t done = 0; done < source.size();) {
        const int chunk = static_cast<int>(std::min(source.size() - done, kStringChunk));
        size_t room = static_cast<size_t>(chunk);
        int sourcePos = 0;
        int targetPos = 0;
        for (;;) {
            // Growing keeps the units already written, and both positions carry over, so the next
            // call resumes instead of starting again.
            target.resize(written + room);
            if (MapText(source.data() + done, chunk, sourcePos, target.data() + written, static_cast<int>(room),
                        targetPos, nullptr))
                break;
            // A single unit that expands to 3 fails with room 1, then gets max(2, 16) = 16 and
            // fits.
            room = std::max(room * 2, kMinimumRoom);
        }
        written += static_cast<size_t>(targetPos);
        done += static_cast<size_t>(chunk);
    }
    // Cuts off the room the last chunk did not use.
    target.resize(written);
}
