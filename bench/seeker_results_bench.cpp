// Seeker's result list over 100,000 hits from a scripted index server: the
// time from starting the search to the first rows drawn with their data,
// and a full scroll from top to bottom (every drawn range asks its rows'
// data), with the process's resident memory after each. The library is
// idled as in the application (on its need-idle signal, through the
// application's dispatcher) and the event loop waits rather than spins.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QMainWindow>
#include <QScrollBar>

#include <functional>

#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/commandlisteners.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/scriptedhits.h"
#include "bench/seeker_bench_support.h"
#include "client/searchcenter.h"

namespace {

constexpr int kHits = 100000;

using SeekerBench::Application;
using SeekerBench::ResidentMiB;

bool Pump(const std::function<bool()>& done)
{
    return SeekerBench::PumpWaiting(done, 60000);
}

void NeedIdle(WBSearchCenterRef, void* dispatcher)
{
    static_cast<IdleDispatcher*>(dispatcher)->PostIdle();
}

// A search center with the scripted index, and one tab in a window.
struct Setup {
    std::atomic<long long> asked{0};
    ScriptedServer server{ScriptedServer::IndexServer(ScriptedHits::ServingHits(kHits, false, &asked))};
    IdleDispatcher dispatcher{CommandResultSource{[this] { WBIdle(center); }, nullptr, nullptr, nullptr, nullptr}};
    WBSearchCenterRef center = WBInitSearchCenter(&NeedIdle, &dispatcher, false, false);
    SearchSource* source = static_cast<SearchCenter*>(center)->AddQuerySource(
        1, "127.0.0.1", server.Port(), false, true, false, false, false, true, false, "", "index", nullptr, false);
    UserDefaults defaults{"com.velmor.Seeker.bench"};
    QMainWindow window;
    std::unique_ptr<SearchTabController> tab;

    Setup()
    {
        source->Connect(false, false);
        defaults.SetInteger("maxResults", kHits);
        tab = std::make_unique<SearchTabController>(center, defaults, &window);
        window.setCentralWidget(tab->View());
        window.resize(900, 600);
        window.show();
        Pump([this] { return tab->CheckStateOf(source) == 1; });
        tab->CriterionField()->setText("query");
    }
    ~Setup()
    {
        tab.reset();
        WBReleaseSearchCenter(center);
    }
    // Whether a row has its data, asked without asking the index for it (as
    // the display text would).
    bool HasData(int row)
    {
        ResultListModel* model = tab->ResultModel();
        return model->rowCount() == kHits &&
               !model->data(model->index(row, ResultListModel::kName), Qt::ToolTipRole).toString().isEmpty();
    }
    // The first row's data is there and the table was drawn since.
    bool FirstRowsShown()
    {
        const long long drawn = tab->GetResultTable()->DrawnRows();
        if (!HasData(0)) {
            drawnBeforeData = drawn;
            return false;
        }
        return drawn > drawnBeforeData;
    }
    long long drawnBeforeData = 0;
};

void BM_FirstDrawnRows(benchmark::State& state)
{
    Application();
    Setup setup;
    for (auto _ : state) {
        setup.tab->PerformSearch();
        if (!Pump([&] { return setup.FirstRowsShown(); }))
            state.SkipWithError("no rows");
    }
    state.counters["residentMiB"] = ResidentMiB();
}
BENCHMARK(BM_FirstDrawnRows)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FullScroll(benchmark::State& state)
{
    Application();
    Setup setup;
    setup.tab->PerformSearch();
    Pump([&] { return setup.FirstRowsShown(); });
    MatchesTable* table = setup.tab->GetResultTable();
    QScrollBar* bar = table->verticalScrollBar();
    for (auto _ : state) {
        for (int value = 0;; value += bar->pageStep()) {
            bar->setValue(std::min(value, bar->maximum()));
            table->viewport()->repaint();
            QApplication::processEvents();
            if (value >= bar->maximum())
                break;
        }
        Pump([&] { return setup.HasData(kHits - 1); });
    }
    state.counters["askedRows"] = static_cast<double>(setup.asked.load());
    state.counters["drawnRows"] = static_cast<double>(table->DrawnRows());
    state.counters["residentMiB"] = ResidentMiB();
}
BENCHMARK(BM_FullScroll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

} // namespace

BENCHMARK_MAIN();
