// Loading and highlighting a large text in the preview: a 20 MB text file
// with a hit every few lines is previewed offscreen; workers read it, count
// its rows and find its hits, and the large-text pane shows it. The program
// prints the time until the first screen shows, each turn of the event loop
// meanwhile (the head, the whole text, a batch of hits) and the whole, and,
// apart, the time the engine's matcher takes to find every hit of the whole
// text at once.
//
//   preview_highlight_bench [megabytes]

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "app/preview/hitfinder.h"
#include "app/preview/largetextview.h"
#include "app/preview/previewcontroller.h"
#include "app/preview/previewviews.h"

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    const long megabytes = argc > 1 ? std::max(1L, std::atol(argv[1])) : 20;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.txt"));
    {
        std::ofstream out(path.toStdString(), std::ios::binary);
        const std::string plain = "the tide came in over the shore and the birds rose together\n";
        const std::string marked = "a plover ran along the wet sand looking for food\n";
        size_t written = 0;
        for (size_t line = 0; written < static_cast<size_t>(megabytes) * 1024 * 1024; ++line) {
            const std::string& text = line % 40 == 0 ? marked : plain;
            out << text;
            written += text.size();
        }
    }

    PreviewController preview(nullptr, nullptr);
    preview.GetContainerView()->resize(800, 600);
    preview.GetContainerView()->show();
    preview.SetSearchString(QStringLiteral("plover"));

    QElapsedTimer total;
    total.start();
    QElapsedTimer load;
    load.start();
    preview.UpdatePreviewWithFile(path, -1);
    const qint64 call = load.elapsed();
    qint64 loadAndFirstStep = -1;

    std::vector<qint64> steps;
    while (!preview.HighlightingDone()) {
        QElapsedTimer step;
        step.start();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        steps.push_back(step.nsecsElapsed() / 1000);
        if (loadAndFirstStep < 0 && preview.LargeTextView() && !preview.LargeTextView()->Text().isEmpty())
            loadAndFirstStep = load.elapsed();
    }
    const qint64 all = total.elapsed();

    const QString text = preview.LargeTextView()->Text();
    HitFinder finder;
    finder.SetSearchString(QStringLiteral("plover"));
    QElapsedTimer find;
    find.start();
    const size_t hits = finder.Find(text).size();
    const qint64 findMs = find.elapsed();

    std::sort(steps.begin(), steps.end());
    qint64 sum = 0;
    for (qint64 s : steps)
        sum += s;
    std::printf("text: %ld MB, %zu hits, %zu turns of the event loop\n", megabytes, hits, steps.size());
    std::printf("the call: %lld ms; first screen: %lld ms (finding alone: %lld ms)\n", static_cast<long long>(call),
                static_cast<long long>(loadAndFirstStep), static_cast<long long>(findMs));
    if (!steps.empty())
        std::printf("per step: median %lld us, 95th %lld us, max %lld us, mean %lld us\n",
                    static_cast<long long>(steps[steps.size() / 2]),
                    static_cast<long long>(steps[steps.size() * 95 / 100]), static_cast<long long>(steps.back()),
                    static_cast<long long>(sum / static_cast<qint64>(steps.size())));
    std::printf("in all: %lld ms\n", static_cast<long long>(all));
    return 0;
}
