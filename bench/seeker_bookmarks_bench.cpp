// Seeker's bookmarks: a settings file holding a history day of N searches
// and folders nested N deep, read by the client library (load), shown in
// the bookmarks window (open), the history reloaded as after each search
// (refresh), and the file written again (the deferred write). N runs from
// 1,000 to 100,000 history entries; the nesting stays at 10,000 at most.

#include <benchmark/benchmark.h>

#include <QDir>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <string>

#include "app/bookmarks/bookmarkswindow.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/userdefaults.h"
#include "bench/seeker_bench_support.h"
#include "client/wimbrelsearchadmin.h"

namespace {

using SeekerBench::Application;

constexpr int kMaxDepth = 10000;

WBBookmark* Folder(const std::string& name)
{
    auto* bookmark = new WBBookmark;
    bookmark->kind = kBookmarkDayFolder;
    bookmark->name = name;
    bookmark->expanded = true;
    return bookmark;
}

std::vector<WBBookmark*>& List(WBSearchCenterRef center, int kind)
{
    return *static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(center, kind));
}

// A settings file with entries history searches and folders nested
// min(entries, 10,000) deep; its path.
std::string WriteSettings(const QTemporaryDir& folder, int entries)
{
    const std::string path = folder.filePath("center.prefs").toStdString();
    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, true);
    bool created = false;
    WBReadSearchCenterSettings(center, path.c_str(), &created);
    WBBookmark* day = Folder("");
    for (int i = 0; i < entries; ++i) {
        auto* search = new WBBookmark;
        search->kind = kBookmarkSearch;
        search->queries.push_back({"search " + std::to_string(i), 255, 4, 0});
        day->subBookmarks.push_back(search);
    }
    List(center, kBookmarkHistory) = {day};
    WBBookmark* top = Folder("0");
    WBBookmark* at = top;
    for (int depth = 1; depth < std::min(entries, kMaxDepth); ++depth) {
        at->subBookmarks.push_back(Folder(std::to_string(depth)));
        at = at->subBookmarks.back();
    }
    List(center, kBookmarkBookmarks) = {top};
    WBWriteSearchCenterSettings(center);
    WBReleaseSearchCenter(center);
    return path;
}

void Bookmarks(benchmark::State& state)
{
    Application();
    const int entries = static_cast<int>(state.range(0));
    QTemporaryDir folder;
    qputenv("XDG_CONFIG_HOME", folder.path().toUtf8());
    const std::string path = WriteSettings(folder, entries);
    UserDefaults defaults(kSeekerDomain);
    double load = 0, open = 0, refresh = 0, write = 0;
    for (auto _ : state) {
        auto started = std::chrono::steady_clock::now();
        auto lap = [&](double& total) {
            const auto now = std::chrono::steady_clock::now();
            total += std::chrono::duration<double>(now - started).count();
            started = now;
        };
        WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, false, true);
        bool created = false;
        WBReadSearchCenterSettings(center, path.c_str(), &created);
        lap(load);
        BookmarksWindow* window = BookmarksWindow::OpenBookmarksWindow(center, defaults, BookmarksHost());
        // The deep folders (all expanded), then the history day.
        window->ShowCollection(kBookmarkBookmarks);
        window->ShowCollection(kBookmarkHistory);
        QApplication::processEvents();
        lap(open);
        window->RefreshBookmarks(kBookmarkHistory);
        QApplication::processEvents();
        lap(refresh);
        WBWriteSearchCenterSettings(center);
        lap(write);
        window->Close();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        WBReleaseSearchCenter(center);
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["load_s"] = load / runs;
    state.counters["open_s"] = open / runs;
    state.counters["refresh_s"] = refresh / runs;
    state.counters["write_s"] = write / runs;
}
BENCHMARK(Bookmarks)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
