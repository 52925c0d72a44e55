#pragma once
// A search of one source through the application's search center.

#include "app/shell/searchcentercontroller.h"
#include "app/tests/support/qtsupport.h"
#include "client/wimbrelsearch.h"

// Documents of the source that hold the word in their contents or title;
// -1 when the search did not finish.
inline int CountDocuments(WBSourceRef source, const char* word)
{
    constexpr uint32_t kContentAndTitle = (1u << 0) | (1u << 6);
    WBSearchRef search = WBNewSearch(SearchCenterController::SearchCenterRef(), kWBSortByRank, false);
    WBSearchAddSource(search, source);
    WBSetSimpleSearchString(search, word, kContentAndTitle);
    WBPerformSearch(search, 0, nullptr, nullptr, nullptr, nullptr);
    bool finished = false;
    int32_t shown = -1;
    PumpUntil(
        [&] {
            WBCountMatches(search, &shown, nullptr, &finished, nullptr);
            return finished;
        },
        30000);
    WBReleaseSearch(search);
    return finished ? shown : -1;
}
