#include "foundation/text/unicodecategorytable.h"

#include <cstring>
#include <vector>

#include "foundation/text/unicodestreams.h"

namespace {

constexpr int kRecordBytes = 1 + CUnicodeCategoryTable::kPageBytes;

const CUnicodeCategoryTable* BuildShared(const PackedUnicodeStream& stream)
{
    auto* table = new CUnicodeCategoryTable;
    const std::vector<signed char> bytes = UnpackUnicodeStream(stream);
    table->LoadCategoryTable(bytes.data(), static_cast<int>(bytes.size()));
    return table;
}

} // namespace

CUnicodeCategoryTable::CUnicodeCategoryTable() { InitCategoryTable(); }

CUnicodeCategoryTable::~CUnicodeCategoryTable() { UnloadCategoryTable(); }

const CUnicodeCategoryTable* CUnicodeCategoryTable::GetLetterNumberTable()
{
    static const CUnicodeCategoryTable* const table = BuildShared(kLetterNumberStream);
    return table;
}

const CUnicodeCategoryTable* CUnicodeCategoryTable::GetLetterNumberNSMTable()
{
    static const CUnicodeCategoryTable* const table = BuildShared(kLetterNumberNSMStream);
    return table;
}

bool CUnicodeCategoryTable::LoadCategoryTable(const signed char* data, int length)
{
    UnloadCategoryTable();
    if (length < 0 || (data == nullptr && length > 0) || length % kRecordBytes != 0)
        return false;
    for (int pos = 0; pos < length; pos += kRecordBytes) {
        const unsigned char page = static_cast<unsigned char>(data[pos]);
        if (mPages[page] == nullptr)
            mPages[page] = new unsigned char[kPageBytes];
        std::memcpy(mPages[page], data + pos + 1, kPageBytes);
    }
    return true;
}

void CUnicodeCategoryTable::UnloadCategoryTable()
{
    for (unsigned char*& page : mPages) {
        delete[] page;
        page = nullptr;
    }
}

void CUnicodeCategoryTable::InitCategoryTable()
{
    for (unsigned char*& page : mPages)
        page = nullptr;
}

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
