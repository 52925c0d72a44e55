#pragma once
// What other programs ask of Seeker over the session bus: a search, an
// update of every running index, an update of the indexes covering a
// folder. The bus object is SingleInstance; these are the pieces it hands
// the work to. Main thread only.

#include <QString>
#include <QVariant>

#include <string>

#include "client/bookmarks.h"
#include "client/wimbrelsearch.h"

class SearchTabController;
class SearchWindows;

// Error number of a scripting command given a bad argument.
inline constexpr int kScriptErrorBadArgument = -10001;
// Indexes a scripted update-all updates at once.
inline constexpr int kScriptUpdateParallelLimit = 2;

// The saved search a scripted search runs: a copy of the first marked
// template, else one criterion over all fields (operator 4); the text goes
// into the first criterion (one is added to a template that has none).
WBBookmark ScriptSearchBookmark(WBSearchCenterRef center, const std::string& text);
// The folder of an update-folder argument: a text path or a file URL.
// False for anything else.
bool ScriptFolderPath(const QVariant& argument, QString* path);

// Fills a search tab from a saved search (sources, every criterion,
// categories) and marks it as run; runs it when asked, once its sources
// are ready.
void FillSearchTab(SearchTabController* tab, WBBookmark& bookmark, bool performSearch);
// A search tab (an empty one reused) filled from the bookmark.
void OpenSavedSearch(SearchWindows& windows, WBBookmark& bookmark, bool performSearch);

// Runs the three commands on the search center.
void ScriptSearch(WBSearchCenterRef center, SearchWindows& windows, const QString& text);
void ScriptUpdateAll(WBSearchCenterRef center);
void ScriptUpdateFolder(WBSearchCenterRef center, const QString& path);
