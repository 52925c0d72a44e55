/*
 * Turns requests from other programs into filled search tabs and index updates. A search text
 * becomes a bookmark, copied from the search center's templates or built from scratch, and
 * OpenSavedSearch then puts that bookmark into a tab and runs it. A folder argument is first
 * reduced to a path, and the update takes that path in a separate step. Without a search center
 * the two update commands do nothing, while a search still gets a default bookmark.
 */
#include "app/seeker/scripting.h"

#include <QUrl>

#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "client/wimbrelsearchadmin.h"

WBBookmark ScriptSearchBookmark(WBSearchCenterRef center, const std::string& text)
{
    WBBookmark bookmark;
    bool marked = false;
    if (center) {
        for (const WBBookmark* model :
             *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(center, kBookmarkTemplates))) {
            // The first template with this flag wins. The bookmark is copied, so putting the
            // search text in below leaves the stored template unchanged.
            if (model->globalSearchTemplate) {
                bookmark = *model;
                marked = true;
                break;
            }
        }
    }
    if (!marked) {
        bookmark.kind = kBookmarkSearch;
        bookmark.simpleSearch = false;
    }
    // front() on an empty vector is undefined, so a criterion must exist before the text is set.
    // This covers a template without criteria as well as the bookmark built from scratch.
    if (bookmark.queries.empty())
        bookmark.queries.push_back({"", 255, 4, 0});
    bookmark.queries.front().string = text;
    return bookmark;
}

bool ScriptFolderPath(const QVariant& argument, QString* path)
{
    if (argument.typeId() == QMetaType::QUrl) {
        const QUrl url = argument.toUrl();
        if (!url.isLocalFile())
            return false;
        *path = url.toLocalFile();
        return !path->isEmpty();
    }
    if (argument.typeId() != QMetaType::QString)
        return false;
    const QString text = argument.toString();
    // Over the bus a URL comes as text.
    if (text.startsWith("file:", Qt::CaseInsensitive)) {
        return ScriptFolderPath(QVariant(QUrl(text)), path);
    }
    if (text.isEmpty())
        return false;
    *path = text;
    return true;
}

void FillSearchTab(SearchTabController* tab, WBBookmark& bookmark, bool performSearch)
{
    if (tab)
        tab->SetupWithBookmark(&bookmark, true, true, false, true, performSearch);
}

void OpenSavedSearch(SearchWindows& windows, WBBookmark& bookmark, bool performSearch)
{
    FillSearchTab(windows.NewSearchTabController(true), bookmark, performSearch);
}

void ScriptSearch(WBSearchCenterRef center, SearchWindows& windows, const QString& text)
{
    WBBookmark bookmark = ScriptSearchBookmark(center, text.toStdString());
    OpenSavedSearch(windows, bookmark, true);
}

void ScriptUpdateAll(WBSearchCenterRef center)
{
    if (center)
        WBUpdateAllRunningIndices(center, kScriptUpdateParallelLimit);
}

void ScriptUpdateFolder(WBSearchCenterRef center, const QString& path)
{
    // The UTF-8 bytes belong to a temporary that lives until this call returns.
    if (center)
        WBUpdatePathForRelevantCollections(center, nullptr, path.toUtf8().constData());
}
