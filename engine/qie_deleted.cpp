// The deleted-document list (.del): removed document IDs, an ascending
// prefix and an unsorted tail that is sorted and merged on the next lookup.

#include <algorithm>

#include "engine/qie.h"

void CQIE::SortDelDocsIfNeeded()
{
    Locked(kWhenDeletedLookup, [&] {
        if (mDeleted.suspended || mDeleted.ids.size() <= mDeleted.sortedCount)
            return;
        MarkChanged();
        mDeleted.changed = true;
        const auto middle = mDeleted.ids.begin() + static_cast<long>(mDeleted.sortedCount);
        std::sort(middle, mDeleted.ids.end());
        std::inplace_merge(mDeleted.ids.begin(), middle, mDeleted.ids.end());
        // A document removed twice is listed once.
        mDeleted.ids.erase(std::unique(mDeleted.ids.begin(), mDeleted.ids.end()), mDeleted.ids.end());
        mDeleted.sortedCount = mDeleted.ids.size();
    });
}

bool CQIE::IsDocRemoved(int docID)
{
    return Locked(kWhenDeletedLookup, [&] {
        SortDelDocsIfNeeded();
        const auto end = mDeleted.ids.begin() + static_cast<long>(mDeleted.sortedCount);
        return std::binary_search(mDeleted.ids.begin(), end, docID);
    });
}
