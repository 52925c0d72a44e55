// Seeker's categories panel with 100,000 results in the result store (a
// scripted index server answers with kinds, languages, authors, folders and
// dates over ten years): the panel's update on the main thread, and a kind
// filter applied and removed (the store sorts and filters again, then the
// panel updates), with the process's resident memory.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QTimer>

#include <functional>

#include "app/searchwindow/categoriescontroller.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/scriptedhits.h"
#include "bench/seeker_bench_support.h"
#include "client/clientclock.h"
#include "client/searchcenter.h"

namespace {

constexpr int kResults = 100000;
constexpr int64_t kDay = 86400;

using SeekerBench::Application;
using SeekerBench::ResidentMiB;

bool Pump(const std::function<bool()>& done)
{
    return SeekerBench::Pump(done, 120000);
}

// Each property repeats with a period of its own: 8 kinds, 7 languages, 50 authors and 4000 days,
// close to eleven years. Since 100 and 7 share no factor, the paths cover 700 different folders.
// Language and subfolder both follow i % 7, so they always change together.
std::vector<ScriptedHits::Doc> Documents()
{
    static const char* const languages[] = {"en", "fr", "de", "es", "it", "nl", "sv"};
    std::vector<ScriptedHits::Doc> docs;
    docs.reserve(kResults);
    const int64_t now = WBClientNow();
    for (int i = 0; i < kResults; ++i) {
        ScriptedHits::Doc doc;
        doc.id = i + 1;
        // Ranks fall evenly from 1.0 to just above 0.5, so no two documents tie and their order is
        // settled by rank alone.
        doc.rank = 1.0 - i / (2.0 * kResults);
        doc.path = "/docs/folder" + std::to_string(i % 100) + "/sub" + std::to_string(i % 7) + "/file" +
                   std::to_string(i) + ".txt";
        doc.date = now - (i % 4000) * kDay;
        doc.size = 1000 + i;
        doc.itemType = i % 8;
        doc.language = languages[i % 7];
        doc.author = "Author " + std::to_string(i % 50);
        docs.push_back(std::move(doc));
    }
    return docs;
}

// The order of the members matters, as they are initialised from top to bottom: source needs the
// port of the running server and the center it is added to.
struct Setup {
    ScriptedServer server{ScriptedServer::IndexServer(ScriptedHits::ServingDocuments(Documents()))};
    WBSearchCenterRef center = WBInitSearchCenter(nullptr, nullptr, true, false);
    SearchSource* source = static_cast<SearchCenter*>(center)->AddQuerySource(
        1, "127.0.0.1", server.Port(), false, true, false, false, false, true, false, "", "index", nullptr, false);
    QTimer idle;
    UserDefaults defaults{"com.velmor.Seeker.bench"};
    QMainWindow window;
    std::unique_ptr<SearchTabController> tab;
    bool ready = false;

    Setup()
    {
        source->Connect(false, false);
        // The client does its work inside WBIdle, which runs only when this timer fires, so the
        // search advances only while Pump turns the event loop. The lambda holds this, so the
        // timer must not outlive the object.
        QObject::connect(&idle, &QTimer::timeout, [this] { WBIdle(center); });
        idle.start(1);
        defaults.SetInteger("maxResults", 0);
        tab = std::make_unique<SearchTabController>(center, defaults, &window);
        window.setCentralWidget(tab->View());
        window.resize(1000, 800);
        window.show();
        Pump([this] { return tab->CheckStateOf(source) == 1; });
        tab->CriterionField()->setText("query");
        tab->PerformSearch();
        // Ready requires the search to be over, the tab to have finished processing and all
        // 100,000 results to be shown. If any of these is missing when the time runs out, the
        // benchmarks skip with an error and do not time a smaller store.
        ready = Pump([this] {
            int32_t shown = 0;
            WBCountMatches(tab->GetSearchRef(), &shown, nullptr, nullptr, nullptr);
            return tab->SearchFinished() && !tab->IsProcessing() && shown == kResults;
        });
    }
    // The tab works on the center and the timer calls into it, so both have to go before the
    // center is released.
    ~Setup()
    {
        tab.reset();
        idle.stop();
        WBReleaseSearchCenter(center);
    }
};

void BM_UpdateCategories(benchmark::State& state)
{
    Application();
    Setup setup;
    if (!setup.ready) {
        state.SkipWithError("no results");
        return;
    }
    CategoriesController& panel = *setup.tab->Categories();
    for (auto _ : state)
        panel.UpdateCategories();
    state.counters["sections"] = panel.SectionCount();
    state.counters["residentMiB"] = ResidentMiB();
}
BENCHMARK(BM_UpdateCategories)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_KindFilterOnAndOff(benchmark::State& state)
{
    Application();
    Setup setup;
    if (!setup.ready) {
        state.SkipWithError("no results");
        return;
    }
    CategoriesController& panel = *setup.tab->Categories();
    for (auto _ : state) {
        CategoryTable* kinds = panel.SectionTable("!WBCategoryKind!Type!");
        if (!kinds || kinds->ShownRows().empty()) {
            state.SkipWithError("no kind rows");
            return;
        }
        // Selecting the row applies the filter. The event loop is not turned inside the timed
        // loop, so work put off to a later turn would not be counted.
        kinds->selectionModel()->select(kinds->ShownRows().front(),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // Looked up again without reusing kinds, so the code does not depend on the table
        // surviving the panel's update.
        panel.SectionTable("!WBCategoryKind!Type!")->clearSelection();
    }
    state.counters["residentMiB"] = ResidentMiB();
}
BENCHMARK(BM_KindFilterOnAndOff)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
