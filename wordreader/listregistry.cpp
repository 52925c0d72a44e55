/*
 * Keeps list records and the override table that names lists by identifier; Find goes from an
 * override index to an identifier and then to the record of a level.
 */
#include "wordreader/listregistry.h"

namespace {

constexpr uint32_t kMaxOverrides = 32766;
constexpr uint8_t kMaxLevel = 8;
constexpr uint32_t kMaxStart = 65535;

}  // namespace

void ListRegistry::BuildOverrides(wordbytes::Bytes b)
{
    mOverrides.clear();
    if (b.size() < 4)
        return;
    const uint32_t count = wordbytes::U32(b, 0);
    // A count the data cannot hold leaves the table empty instead of half filled.
    if (count > kMaxOverrides || b.size() < 16ull * count + 4)
        return;
    for (uint32_t i = 0; i < count; i++)
        mOverrides.push_back(wordbytes::U32(b, 4 + 16ull * i));
}

void ListRegistry::Add(const ListInfo& info)
{
    ListInfo copy = info;
    if (copy.values.startAt > kMaxStart)
        copy.values.startAt = 1;
    mRecords.push_back(copy);
}

const ListInfo* ListRegistry::Find(uint16_t overrideIndex, uint8_t level) const
{
    if (overrideIndex == 0 || overrideIndex > mOverrides.size() || level > kMaxLevel)
        return nullptr;
    // Override indexes count from 1, so index 1 reads entry 0.
    const uint32_t id = mOverrides[overrideIndex - 1];
    const ListInfo* levelZero = nullptr;
    for (const ListInfo& r : mRecords) {
        if (r.listId != id)
            continue;
        if (r.level == level)
            return &r;
        if (r.level == 0)
            levelZero = &r;
    }
    return levelZero;
}

void ListRegistry::Clear()
{
    mOverrides.clear();
    mRecords.clear();
}
