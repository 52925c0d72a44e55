#pragma once
// The list definitions of a Word 97 document: the list format overrides (each
// names a list by its identifier) and one record per list level.
//
// Overrides: u32 count c, then c records of 16 bytes whose first u32 is the
// list identifier.

#include <cstdint>
#include <vector>

#include "wordreader/bytes.h"

struct ListLevelValues {
    uint32_t startAt = 1;
    uint8_t numberFormat = 0;
    bool noRestart = false;
    uint16_t listChar = '.';
    int16_t leftIndent = 0;
};

struct ListInfo {
    uint32_t listId = 0;
    uint16_t istd = 0;
    uint8_t level = 0;
    ListLevelValues values;
};

class ListRegistry {
public:
    void BuildOverrides(wordbytes::Bytes overrides);
    // A start value above 65535 becomes 1.
    void Add(const ListInfo& info);
    // The record for (override index, level): none for index 0, an index
    // past the overrides or a level above 8; the record of that level, else
    // the last level-0 record of the list.
    const ListInfo* Find(uint16_t overrideIndex, uint8_t level) const;

    const std::vector<uint32_t>& Overrides() const { return mOverrides; }
    const std::vector<ListInfo>& Records() const { return mRecords; }
    void Clear();

private:
    std::vector<uint32_t> mOverrides;
    std::vector<ListInfo> mRecords;
};
