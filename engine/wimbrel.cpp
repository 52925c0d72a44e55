/*
 * Supplies the out-of-line parts of the engine interface: destructors, a progress callback that
 * ignores its call, and the default ordering of records.
 */
#include "engine/wimbrel.h"

#include <algorithm>
#include <cstring>

WimbrelDocDataComparator::~WimbrelDocDataComparator() = default;

int WimbrelDocDataComparator::CompareDocData(Wimbrel*, void* recordA, int sizeA, void* recordB, int sizeB)
{
    const int common = std::min(sizeA, sizeB);
    // A zero-length record skips memcmp, so its pointer is not used; the sizes then decide.
    if (common > 0) {
        const int order = std::memcmp(recordA, recordB, static_cast<size_t>(common));
        if (order != 0)
            return order < 0 ? -1 : 1;
    }
    if (sizeA == sizeB)
        return 0;
    return sizeA < sizeB ? -1 : 1;
}

WimbrelDocDataSwapper::~WimbrelDocDataSwapper() = default;

WimbrelTextPieces::~WimbrelTextPieces() = default;

WimbrelPreparedDoc::~WimbrelPreparedDoc() = default;

WimbrelProgress::~WimbrelProgress() = default;

void WimbrelProgress::OtherProgress(int, float) {}

Wimbrel::~Wimbrel() = default;
