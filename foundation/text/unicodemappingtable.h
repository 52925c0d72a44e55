#pragma once
// Folding of UTF-16 text before it is indexed or compared: each code unit
// maps to a replacement of zero or more units, or to itself.
//
// Storage: 256 pages, one per high byte; each has a pool of units and an
// index of 256 signed offsets into it (-1: the unit maps to itself). A pool
// entry is a length N followed by N units, 0xFFFF standing for no output, so
// a removed unit has the entry {1, 0xFFFF}.
//
// The default table is the Unicode 3.2 folding (lower case, marks removed,
// compatibility forms and ligatures expanded) of the Basic Multilingual
// Plane. The shared default table is built on first use, is read-only and may
// be used from any thread. Mapping allocates nothing in the pointer form.

#include "foundation/core/ustring.h"

class CUnicodeMappingTable {
public:
    // Holds the default folding (its compiled-in pages, nothing copied).
    CUnicodeMappingTable();
    ~CUnicodeMappingTable();
    CUnicodeMappingTable(const CUnicodeMappingTable&) = delete;
    CUnicodeMappingTable& operator=(const CUnicodeMappingTable&) = delete;

    static const CUnicodeMappingTable* GetDefaultTable();

    // Replaces the pages by those of a packed stream; records of: page number
    // (1 byte), pool length P (16-bit big-endian), P pool units (16-bit
    // big-endian), first and last indexed low byte F and L (1 byte each),
    // L - F + 1 offsets (16-bit big-endian, signed). Returns false, leaving
    // the table empty, for a stream that is cut short or whose offsets point
    // outside their pool.
    bool LoadMappingTable(const signed char* data, int length);
    // Frees every page.
    void UnloadMappingTable();
    // Forgets every page without freeing it.
    void InitMappingTable();

    // Maps source[sourcePos..sourceCount) into target[targetPos..targetCount),
    // advancing both positions. For each unit written, positions (when not
    // null) receives the index of the source unit it came from; at the end
    // positions[targetPos] receives the final source position, so positions
    // needs room for targetCount + 1 entries. Returns false when the target
    // has no room for the next unit's replacement; calling again with more
    // room and the same positions goes on from there. Negative positions or a
    // target position past the target count are refused (false, nothing done).
    bool MapText(const unsigned short* source, int sourceCount, int& sourcePos, unsigned short* target,
                 int targetCount, int& targetPos, int* positions) const;
    // Replaces target by the mapping of the whole source.
    void MapText(const ustring& source, ustring& target) const;

    static constexpr unsigned short kNoOutput = 0xFFFF;
    static constexpr short kUnmapped = -1;
    static constexpr int kPageCount = 256;

private:
    struct Page {
        const unsigned short* pool;
        int poolLength;
        const short* index; // 256 offsets, or the shared all-unmapped index
        bool owned;         // pool and index were allocated here (else compiled in)
    };

    class StreamReader;
    bool LoadPage(StreamReader& in);
    static void FreePage(Page& page);

    Page mPages[kPageCount];
};
