/*
 * Turns scripted requests into application actions: a text search in a new tab, an index update,
 * or the decoding of a folder argument. A search flows from ScriptSearch through
 * ScriptSearchBookmark, which picks the template, to OpenSavedSearch and FillSearchTab, which sets
 * the criterion before starting the search. Without a search center the updates do nothing, while
 * a search still opens from a plain bookmark.
 */
#include "app/shell/scripting.h"

#include <QLineEdit>
#include <QUrl>

#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "client/wimbrelsearchadmin.h"

// The first global search template is copied, so the stored bookmark stays unchanged; later
// queries of the copy are kept and the first one receives the text.
WBBookmark ScriptSearchBookmark(WBSearchCenterRef center, const std::string& text)
{
    WBBookmark bookmark;
    bool marked = false;
    if (center) {
        for (const WBBookmark* model :
             *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(center, kBookmarkTemplates))) {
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
    // The next step writes to front(), which needs at least one query.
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
        // The argument now holds a QUrl, so the recursion ends in the branch above after one step.
        return ScriptFolderPath(QVariant(QUrl(text)), path);
    }
    if (text.isEmpty())
        return false;
    *path = text;
    return true;
}

void FillSearchTab(SearchTabController* tab, const WBBookmark& bookmark, bool performSearch)
{
    if (!tab)
        return;
    tab->CriterionField()->setText(
        bookmark.queries.empty() ? QString() : QString::fromStdString(bookmark.queries.front().string));
    if (performSearch)
        tab->PerformSearch();
}

void OpenSavedSearch(SearchWindows& windows, const WBBookmark& bookmark, bool performSearch)
{
    FillSearchTab(windows.NewSearchTabController(true), bookmark, performSearch);
}

void ScriptSearch(WBSearchCenterRef center, SearchWindows& windows, const QString& text)
{
    OpenSavedSearch(windows, ScriptSearchBookmark(center, text.toStdString()), true);
}

void ScriptUpdateAll(WBSearchCenterRef center)
{
    if (center)
        WBUpdateAllRunningIndices(center, kScriptUpdateParallelLimit);
}

void ScriptUpdateFolder(WBSearchCenterRef center, const QString& path)
{
    if (center)
        WBUpdatePathForRelevantCollections(center, nullptr, path.toUtf8().constData());
}
