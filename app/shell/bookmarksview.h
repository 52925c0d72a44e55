#pragma once
// BookmarksView: what the windows below the bookmarks window ask of it
// (the bookmarks window is the one view): a search tab refreshes the
// history, a result's bookmark is shown once added. Main thread only.

#include <vector>

class WBBookmark;

class BookmarksView {
public:
    // The open bookmarks window, or null.
    static BookmarksView* Shown() { return sShown; }

    // Reloads the outline when that collection is shown.
    virtual void RefreshBookmarks(int collection) = 0;
    // Shows the collection, selects the bookmarks, optionally edits the
    // name of the single one.
    virtual void RevealBookmarks(const std::vector<WBBookmark*>& bookmarks, int collection, bool startEditing) = 0;
    // One write of the settings file on the next turn of the event loop.
    virtual void NeedsWriteSettings() = 0;

protected:
    ~BookmarksView() = default;
    // Set by the open window.
    static inline BookmarksView* sShown = nullptr;
};
