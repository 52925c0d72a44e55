/*
 * Keeps category membership as bit pages reached by a unit's high byte. Pages are either copied
 * from a packed stream into memory the table allocates, or borrowed from compiled-in arrays;
 * mOwnsPages tells the two cases apart for the whole table, not page by page. Both searches test
 * one unit at a time through IsInCategory.
 */
#include "foundation/text/unicodecategorytable.h"

#include <cstring>

#include "foundation/text/unicodestreams.h"

namespace {

constexpr int kRecordBytes = 1 + CUnicodeCategoryTable::kPageBytes;

} // namespace

CUnicodeCategoryTable::CUnicodeCategoryTable() { InitCategoryTable(); }

CUnicodeCategoryTable::CUnicodeCategoryTable(const UnicodeCategoryPage* pages, int count)
{
    InitCategoryTable();
    for (int i = 0; i < count; ++i)
        mPages[pages[i].page] = pages[i].bits;
    // Without this the destructor would pass the compiled-in bits to delete[].
    mOwnsPages = false;
}

CUnicodeCategoryTable::~CUnicodeCategoryTable() { UnloadCategoryTable(); }

const CUnicodeCategoryTable* CUnicodeCategoryTable::GetLetterNumberTable()
{
    // Never deleted, so the pointer stays valid even while other static objects are being
    // destroyed.
    static const CUnicodeCategoryTable* const table =
        new CUnicodeCategoryTable(kLetterNumberPages, kLetterNumberPageCount);
    return table;
}

const CUnicodeCategoryTable* CUnicodeCategoryTable::GetLetterNumberNSMTable()
{
    static const CUnicodeCategoryTable* const table =
        new CUnicodeCategoryTable(kLetterNumberNSMPages, kLetterNumberNSMPageCount);
    return table;
}

bool CUnicodeCategoryTable::LoadCategoryTable(const signed char* data, int length)
{
    // Done before the checks, so a refused stream also empties the table, and ownership is back to
    // true for the pages allocated below.
    UnloadCategoryTable();
    // A record takes 33 bytes: a length of 66 gives two pages, while 65 is refused before anything
    // is allocated.
    if (length < 0 || (data == nullptr && length > 0) || length % kRecordBytes != 0)
        return false;
    // Pages listed twice: the last holds (its page is written over).
    unsigned char* owned[kPageCount] = {};
    for (int pos = 0; pos < length; pos += kRecordBytes) {
        // The cast keeps page numbers from 128 up from becoming negative indexes.
        const unsigned char page = static_cast<unsigned char>(data[pos]);
        if (owned[page] == nullptr)
            owned[page] = new unsigned char[kPageBytes];
        std::memcpy(owned[page], data + pos + 1, kPageBytes);
        mPages[page] = owned[page];
    }
    return true;
}

void CUnicodeCategoryTable::UnloadCategoryTable()
{
    for (const unsigned char*& page : mPages) {
        if (mOwnsPages)
            delete[] page;
        page = nullptr;
    }
    mOwnsPages = true;
}

void CUnicodeCategoryTable::InitCategoryTable()
{
    for (const unsigned char*& page : mPages)
        page = nullptr;
}

// index is written only when a member is found; a count of zero or less gives false.
bool CUnicodeCategoryTable::FindFirstOfCategory(const unsigned short* text, int count, unsigned int& index) const
{
    for (int i = 0; i < count; ++i) {
        if (IsInCategory(text[i])) {
            index = static_cast<unsigned int>(i);
            return true;
        }
    }
    return false;
}

bool CUnicodeCategoryTable::FindFirstNotOfCategory(const unsigned short* text, int count, unsigned int& index) const
{
    for (int i = 0; i < count; ++i) {
        if (!IsInCategory(text[i])) {
            index = static_cast<unsigned int>(i);
            return true;
        }
    }
    return false;
}
