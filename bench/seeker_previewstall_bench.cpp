// Responsiveness of the preview with large documents: while a document is
// shown (read, parsed, laid out, highlighted), a probe widget asks to be
// repainted every 10 ms; the longest gap between two of its repaints is the
// longest time the event loop was held (and "busy", the most processor time
// the main thread had between two repaints: on a loaded machine a gap also
// holds its waits for a processor). Measured for a web page of about
// 8.4 MB shown after a small text, and a text of about 73 MB shown after an
// RTF document (whose bold, coloured hit held the cursor). The process's
// resident memory is printed with the large text shown and after another
// small document replaced it. For each document shown, "main thread" is all
// the processor time the main thread spent until it was shown and
// highlighted (and while its hits are found); the memory 5 s after the
// large text was replaced is printed beside the memory before it was shown.
//
// Then the large text as a person's window shows it: a search tab over a
// scripted index server (three results, the large text among them) with its
// result list, information pane and preview; its row is clicked, and the
// main thread's processor time and the longest stall are measured from the
// click until the last hit is marked, then from a click on a small text's
// row (the large one leaves) until it is shown, and the memory 5 s later
// beside the memory before the click.
//
//   seeker_previewstall_bench [page MB] [text MB] [lines a hit] [window|all] [sentences a line]
//
// ("window": only the search window's part; a line of the text holds one
// sentence unless asked otherwise)
//
// (a hit on every third line gives a 73 MB text about 390,000 hits).
//
// Run it offscreen (the default) or on an X server (QT_QPA_PLATFORM=xcb).

#include <QElapsedTimer>
#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextCursor>
#include <QVBoxLayout>
#include <QWidget>

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <QItemSelectionModel>
#include <QLineEdit>

#include <atomic>
#include <memory>

#include "app/preview/infoviewcontroller.h"
#include "app/preview/largetextview.h"
#include "app/preview/previewcontroller.h"
#include "app/preview/previewviews.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/shell/commandlisteners.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/scriptedhits.h"
#include "bench/seeker_bench_support.h"
#include "client/searchcenter.h"

namespace {

constexpr int kProbeMilliseconds = 10;

// The processor time of the calling thread.
qint64 ThreadCPUMilliseconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// With WIMBREL_STALL_TRACE set: every gap of more than 90 ms (or as many
// as its value says, when it is a number above 1) between two events the
// application delivers, with the event delivered before it (what held the
// loop) and the processor time the main thread had meanwhile (much less than
// the gap: it waited, for a lock or for a processor).
class StallTrace : public QObject {
public:
    StallTrace()
    {
        mClock.start();
        if (const char* trace = std::getenv("WIMBREL_STALL_TRACE")) {
            if (std::atoi(trace) > 1)
                mThreshold = std::atoi(trace);
            qApp->installEventFilter(this);
        }
    }
    // A repaint of the probe after gap ms: what took the time since the last
    // one, when the gap is longer than the threshold.
    void Painted(qint64 gap)
    {
        if (gap > mThreshold && !mSincePaint.empty())
            std::printf("    repaint after %5lld ms:%s\n", static_cast<long long>(gap), mSincePaint.c_str());
        mSincePaint.clear();
    }
    void Note(const char* what)
    {
        mLast = what;
        mAt = mClock.elapsed();
        mCPUAt = ThreadCPUMilliseconds();
    }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        const qint64 now = mClock.elapsed();
        const qint64 cpu = ThreadCPUMilliseconds();
        if (now - mAt > mThreshold)
            std::printf("    stall %5lld ms (processor %5lld ms) after %s\n", static_cast<long long>(now - mAt),
                        static_cast<long long>(cpu - mCPUAt), mLast.c_str());
        else if (now - mAt >= kListedMilliseconds)
            mSincePaint += " " + std::to_string(now - mAt) + " after " + mLast + ";";
        mAt = now;
        mCPUAt = cpu;
        mLast = std::string(receiver->metaObject()->className()) + " event " + std::to_string(int(event->type()));
        if (event->type() == QEvent::Timer)
            mLast += " timer " + std::to_string(static_cast<QTimerEvent*>(event)->timerId()) + " of " +
                     std::string(receiver->parent() ? receiver->parent()->metaObject()->className() : "") + " " +
                     receiver->objectName().toStdString();
        return false;
    }

private:
    // Events held this long are listed at the next repaint.
    static constexpr qint64 kListedMilliseconds = 5;

    QElapsedTimer mClock;
    qint64 mThreshold = 90;
    std::string mSincePaint;
    qint64 mAt = 0;
    qint64 mCPUAt = 0;
    std::string mLast;
};

// Repainted on every tick of its timer; keeps the longest gap between two
// paints while it measures.
class RepaintProbe : public QWidget {
public:
    RepaintProbe()
    {
        setFixedSize(40, 20);
        connect(&mTick, &QTimer::timeout, this, [this] { update(); });
        mTick.start(kProbeMilliseconds);
    }
    // Told of every repaint.
    void SetTrace(StallTrace* trace) { mTrace = trace; }
    void Start()
    {
        mLongest = 0;
        mLongestBusy = 0;
        mPaints = 0;
        mSince.start();
        mCPUAt = ThreadCPUMilliseconds();
    }
    qint64 Longest() const { return std::max(mLongest, mSince.isValid() ? mSince.elapsed() : 0); }
    int Paints() const { return mPaints; }
    // The most processor time the main thread had between two repaints:
    // the work that held the loop, without the waits for a processor of a
    // busy machine.
    qint64 LongestBusy() const
    {
        return std::max(mLongestBusy, mSince.isValid() ? ThreadCPUMilliseconds() - mCPUAt : 0);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (mSince.isValid()) {
            const qint64 gap = mSince.restart();
            const qint64 cpu = ThreadCPUMilliseconds();
            mLongest = std::max(mLongest, gap);
            mLongestBusy = std::max(mLongestBusy, cpu - mCPUAt);
            mCPUAt = cpu;
            if (mTrace)
                mTrace->Painted(gap);
        }
        ++mPaints;
        QPainter painter(this);
        painter.fillRect(rect(), (mPaints % 2) ? Qt::darkGreen : Qt::green);
    }

private:
    QTimer mTick;
    StallTrace* mTrace = nullptr;
    QElapsedTimer mSince;
    qint64 mLongest = 0;
    qint64 mLongestBusy = 0;
    qint64 mCPUAt = 0;
    int mPaints = 0;
};

StallTrace* sTrace = nullptr;

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string Page(size_t bytes)
{
    std::string page = "<html><head><title>Field notes</title></head><body>";
    for (int k = 0; page.size() < bytes; ++k) {
        page += "<p>Paragraph " + std::to_string(k) +
                " tells of the tide, the <b>mud</b> and the wading birds that feed there at dusk";
        if (k % 200 == 0)
            page += " and a curlew";
        page += ".</p>\n";
    }
    return page + "</body></html>\n";
}

// A text of sentences, a hit in every linesAHit-th; sentencesALine
// sentences make a line.
std::string Text(size_t bytes, int linesAHit, int sentencesALine)
{
    std::string text;
    text.reserve(bytes + 128);
    for (int k = 0; text.size() < bytes; ++k) {
        text += "line " + std::to_string(k) + ": the tide comes in over the flats and goes out again";
        if (k % linesAHit == 0)
            text += ", a curlew calls";
        text += (k + 1) % sentencesALine == 0 ? '\n' : ' ';
    }
    return text;
}

double ResidentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Shows path and measures until it is shown and highlighted.
void Measure(const char* what, PreviewController& preview, RepaintProbe& probe, const std::string& path)
{
    QElapsedTimer total;
    total.start();
    const qint64 busyAtStart = ThreadCPUMilliseconds();
    probe.Start();
    if (sTrace)
        sTrace->Note("UpdatePreviewWithFile");
    preview.UpdatePreviewWithFile(QString::fromStdString(path), -1);
    // The loop sleeps while nothing comes: the main thread's time is the
    // preview's, not the wait's.
    SeekerBench::PumpWaiting([&] { return preview.HighlightingDone() && !preview.TextLoading(); }, 600000);
    std::printf("%-36s longest stall %5lld ms (busy %5lld ms)   main thread %6lld ms   repaints %5d   "
                "shown in %6lld ms   hits %7zu   resident %6.1f MiB\n",
                what, static_cast<long long>(probe.Longest()), static_cast<long long>(probe.LongestBusy()),
                static_cast<long long>(ThreadCPUMilliseconds() - busyAtStart), probe.Paints(),
                static_cast<long long>(total.elapsed()), preview.FoundWordsPosition().size(), ResidentMiB());
}

// Lets the event loop run for a while with nothing asked of the preview,
// while a replaced document's memory is freed.
void Idle(const char* what, RepaintProbe& probe, int milliseconds)
{
    probe.Start();
    if (sTrace)
        sTrace->Note(what);
    SeekerBench::PumpWaiting([] { return false; }, milliseconds);
    std::printf("%-36s longest stall %5lld ms (busy %5lld ms)   resident %6.1f MiB\n", what,
                static_cast<long long>(probe.Longest()), static_cast<long long>(probe.LongestBusy()), ResidentMiB());
    if (const char* info = std::getenv("WIMBREL_MALLOC_INFO")) {
        if (FILE* file = std::fopen(info, "a")) {
            std::fprintf(file, "<!-- %s -->\n", what);
            malloc_info(0, file);
            std::fclose(file);
        }
    }
}

// The preview alone: a small text, the page, an RTF, the large text twice,
// hits stepped to, a small text replacing it and the memory after.
void PreviewAlone(PreviewController& preview, RepaintProbe& probe, const std::string& small, const std::string& rtf,
                  const std::string& page, const std::string& text)
{
    Measure("small text", preview, probe, small);
    Measure("web page after a small text", preview, probe, page);
    Measure("RTF", preview, probe, rtf);
    Idle("two seconds after the page", probe, 2000);
    // The cursor in the RTF's bold hit, as after a click.
    if (MoreTextView* view = preview.TextView()) {
        QTextCursor cursor(view->document());
        cursor.setPosition(view->document()->toPlainText().indexOf("curlew") + 2);
        view->setTextCursor(cursor);
    }
    const double before = ResidentMiB();
    Measure("large text after the RTF", preview, probe, text);
    Measure("large text again after itself", preview, probe, text);
    // Stepping through the hits and scrolling far down costs what is shown.
    {
        probe.Start();
        const qint64 busyAtStart = ThreadCPUMilliseconds();
        for (int step = 0; step < 20; ++step) {
            preview.GoToOccurrence(std::min<int>(step * 997, static_cast<int>(preview.FoundWordsPosition().size()) - 1));
            SeekerBench::PumpWaiting([] { return false; }, 20);
        }
        if (MoreTextView* view = preview.TextView())
            view->verticalScrollBar()->setValue(view->verticalScrollBar()->maximum() / 2);
        else if (MoreLargeTextView* large = preview.LargeTextView())
            large->verticalScrollBar()->setValue(large->verticalScrollBar()->maximum() / 2);
        SeekerBench::PumpWaiting([] { return false; }, 200);
        std::printf("%-36s longest stall %5lld ms (busy %5lld ms)   main thread %6lld ms\n",
                    "20 hits stepped to, a scroll", static_cast<long long>(probe.Longest()),
                    static_cast<long long>(probe.LongestBusy()),
                    static_cast<long long>(ThreadCPUMilliseconds() - busyAtStart));
    }
    Measure("small text replacing the large one", preview, probe, small);
    // The large text's memory is freed meanwhile.
    Idle("a second later", probe, 1000);
    Idle("four seconds more", probe, 4000);
    std::printf("%-36s resident %6.1f MiB (%+.1f MiB from before the large text)\n", "5 s after the replacement",
                ResidentMiB(), ResidentMiB() - before);
    malloc_trim(0);
    std::printf("%-36s resident %6.1f MiB\n", "large text closed (after malloc_trim)", ResidentMiB());
}

void NeedIdle(WBSearchCenterRef, void* dispatcher)
{
    static_cast<IdleDispatcher*>(dispatcher)->PostIdle();
}

// A search window over a scripted index server whose results are the files
// given (local paths), with the probe in a window of its own.
class ClickedWindow {
public:
    explicit ClickedWindow(const std::vector<std::string>& paths)
        : mServer(ScriptedServer::IndexServer(ScriptedHits::ServingDocuments(Documents(paths))))
    {
        mCenter = WBInitSearchCenter(&NeedIdle, &mDispatcher, false, false);
        mSource = static_cast<SearchCenter*>(mCenter)->AddQuerySource(1, "127.0.0.1", mServer.Port(), false, true,
                                                                      false, false, false, true, false, "", "index",
                                                                      nullptr, false);
        mSource->Connect(false, false);
        // The probe in a window of its own beside the search window: both
        // are drawn by the one main thread.
        mProbe.SetTrace(sTrace);
        mProbe.show();
        mWindow = std::make_unique<SearchWindow>(mCenter, mDefaults);
        mTab = mWindow->SelectedSearchTabController();
        mWindow->resize(1400, 900);
        mWindow->show();
        SeekerBench::PumpWaiting([this] { return mTab->CheckStateOf(mSource) == 1; }, 60000);
        mPaths = paths;
        mTab->CriterionField()->setText("curlew");
        mTab->PerformSearch();
        SeekerBench::PumpWaiting(
            [this] { return mTab->SearchFinished() && mTab->ResultModel()->rowCount() == int(mPaths.size()); },
            60000);
    }
    ~ClickedWindow()
    {
        mWindow.reset();
        WBReleaseSearchCenter(mCenter);
    }

    // Clicks the row of path and measures until its preview is shown and
    // highlighted: the main thread's processor time and the longest stall.
    void Click(const char* what, const std::string& path)
    {
        // The rows are in the order of relevance: the order of the paths.
        ResultListModel* model = mTab->ResultModel();
        const int row = static_cast<int>(std::find(mPaths.begin(), mPaths.end(), path) - mPaths.begin());
        if (row >= model->rowCount()) {
            std::printf("%-36s no row for %s (%d rows)\n", what, path.c_str(), model->rowCount());
            return;
        }
        QElapsedTimer total;
        total.start();
        const qint64 busyAtStart = ThreadCPUMilliseconds();
        mProbe.Start();
        if (sTrace)
            sTrace->Note("click");
        MatchesTable* table = mTab->GetResultTable();
        table->selectionModel()->setCurrentIndex(model->index(row, 0), QItemSelectionModel::ClearAndSelect |
                                                                           QItemSelectionModel::Rows);
        PreviewController* preview = mTab->Preview();
        SeekerBench::PumpWaiting(
            [&] { return mTab->PreviewedRow() == row && preview->HighlightingDone() && !preview->TextLoading(); },
            600000);
        std::printf("%-36s longest stall %5lld ms (busy %5lld ms)   main thread %6lld ms   shown in %6lld ms   "
                    "hits %7zu   resident %6.1f MiB\n",
                    what, static_cast<long long>(mProbe.Longest()), static_cast<long long>(mProbe.LongestBusy()),
                    static_cast<long long>(ThreadCPUMilliseconds() - busyAtStart),
                    static_cast<long long>(total.elapsed()), preview->FoundWordsPosition().size(), ResidentMiB());
        // Work left for later (lists filled in steps, memory freed) shows in
        // the next two seconds.
        const qint64 busyAfter = ThreadCPUMilliseconds();
        mProbe.Start();
        SeekerBench::PumpWaiting([] { return false; }, 2000);
        std::printf("%-36s longest stall %5lld ms (busy %5lld ms)   main thread %6lld ms\n", "  the two seconds after",
                    static_cast<long long>(mProbe.Longest()), static_cast<long long>(mProbe.LongestBusy()),
                    static_cast<long long>(ThreadCPUMilliseconds() - busyAfter));
    }
    RepaintProbe& Probe() { return mProbe; }
    PreviewController* Preview() const { return mTab->Preview(); }

private:
    static std::vector<ScriptedHits::Doc> Documents(const std::vector<std::string>& paths)
    {
        std::vector<ScriptedHits::Doc> docs;
        for (size_t k = 0; k < paths.size(); ++k) {
            ScriptedHits::Doc doc;
            doc.id = static_cast<int>(k + 1);
            doc.rank = 0.9 - 0.1 * static_cast<double>(k);
            doc.path = paths[k];
            doc.date = 1600000000;
            docs.push_back(doc);
        }
        return docs;
    }

    ScriptedServer mServer;
    IdleDispatcher mDispatcher{CommandResultSource{[this] { WBIdle(mCenter); }, nullptr, nullptr, nullptr, nullptr}};
    WBSearchCenterRef mCenter = nullptr;
    SearchSource* mSource = nullptr;
    UserDefaults mDefaults{"com.velmor.Seeker.bench"};
    RepaintProbe mProbe;
    std::unique_ptr<SearchWindow> mWindow;
    SearchTabController* mTab = nullptr;
    std::vector<std::string> mPaths;
};

}  // namespace

int main(int argc, char** argv)
{
    const double pageMB = argc > 1 ? std::atof(argv[1]) : 8.4;
    const double textMB = argc > 2 ? std::atof(argv[2]) : 73;
    const int linesAHit = argc > 3 ? std::max(1, std::atoi(argv[3])) : 20000;
    const bool windowOnly = argc > 4 && std::string(argv[4]) == "window";
    const int sentencesALine = argc > 5 ? std::max(1, std::atoi(argv[5])) : 1;
    SeekerBench::Application();
    QTemporaryDir folder;
    const std::string root = folder.path().toStdString();
    const std::string small = root + "/small.txt";
    const std::string rtf = root + "/styled.rtf";
    const std::string page = root + "/large.html";
    const std::string text = root + "/large.txt";
    WriteFile(small, "a few words on a curlew\n");
    WriteFile(rtf, "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}\\f0\\fs40 Plain {\\b a bold curlew run} then back\\par}");
    WriteFile(page, Page(static_cast<size_t>(pageMB * 1024 * 1024)));
    WriteFile(text, Text(static_cast<size_t>(textMB * 1024 * 1024), linesAHit, sentencesALine));

    StallTrace trace;
    sTrace = &trace;
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    RepaintProbe probe;
    probe.SetTrace(&trace);
    layout->addWidget(&probe);
    auto* info = new InfoViewController(nullptr, &window);
    PreviewController preview(nullptr, nullptr);
    preview.SetOccurrencesController(info);
    info->SetPreviewController(&preview);
    layout->addWidget(info->GetView());
    layout->addWidget(preview.GetContainerView(), 1);
    window.resize(1000, 700);
    window.show();
    preview.SetSearchString(QStringLiteral("curlew"));
    SeekerBench::Pump([] { return false; }, 300);
    std::printf("preview responsiveness (probe every %d ms); page %.1f MB, text %.1f MB\n", kProbeMilliseconds,
                pageMB, textMB);
    std::printf("%-36s resident %6.1f MiB\n", "at start", ResidentMiB());

    if (windowOnly)
        window.hide();
    else
        PreviewAlone(preview, probe, small, rtf, page, text);

    // The same text from a click on its row in a search window.
    {
        const std::string other = root + "/other.txt";
        WriteFile(other, "another few words on a curlew\n");
        ClickedWindow clicked({small, rtf, text, other});
        std::printf("in a search window (result list, information pane, preview)\n");
        clicked.Click("small text's row clicked", small);
        clicked.Click("RTF's row clicked", rtf);
        // The cursor in the RTF's bold hit, as after a click there.
        if (MoreTextView* view = clicked.Preview()->TextView()) {
            QTextCursor cursor(view->document());
            cursor.setPosition(view->document()->toPlainText().indexOf("curlew") + 2);
            view->setTextCursor(cursor);
        }
        Idle("settled", clicked.Probe(), 1000);
        const double beforeClick = ResidentMiB();
        clicked.Click("large text's row clicked", text);
        clicked.Click("another row clicked (it leaves)", other);
        Idle("a second later", clicked.Probe(), 1000);
        Idle("four seconds more", clicked.Probe(), 4000);
        std::printf("%-36s resident %6.1f MiB (%+.1f MiB from before the click)\n", "5 s after it left",
                    ResidentMiB(), ResidentMiB() - beforeClick);
    }
    // The figures are out; the views are not torn down one by one.
    std::fflush(stdout);
    std::_Exit(0);
}
