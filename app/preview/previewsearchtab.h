#pragma once
// PreviewSearchTab: what the preview takes from the search tab whose results
// it shows: the tab's search and its search center (whose history and
// bookmarks a previewed document goes to), the selected result rows, the
// content the index server sends for a row (to the receivers registered),
// and the preview tabs bound to it, which it detaches before it goes.
// The search window's tab implements it. Main thread only.

#include <vector>

#include "app/preview/contentreceiver.h"
#include "client/wimbrelsearch.h"

class PreviewTabController;
class QObject;

class PreviewSearchTab {
public:
    virtual WBSearchRef GetSearchRef() const = 0;
    virtual WBSearchCenterRef Center() const = 0;
    virtual std::vector<int> SelectedResultRows() const = 0;
    virtual void RegisterContentReceiver(ContentReceiver* receiver) = 0;
    virtual void UnregisterContentReceiver(ContentReceiver* receiver) = 0;
    virtual void RegisterPreviewTab(PreviewTabController* tab) = 0;
    virtual void UnregisterPreviewTab(PreviewTabController* tab) = 0;
    // The object whose destruction ends the tab (a bound preview tab
    // watches it).
    virtual QObject* TabObject() = 0;

protected:
    ~PreviewSearchTab() = default;
};
