// Soak of the preview with large PDFs: a PDF of many pages is previewed
// offscreen in four previews at once, each scrolled through page by page,
// then closed and opened again, many rounds. The program prints the
// process's resident memory and the page images the views keep after each
// round; both stay level when nothing leaks.
//
//   seeker_previewsoak_bench [rounds] [pages]

#include <QApplication>
#include <QFont>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "app/preview/previewcontroller.h"
#include "app/preview/previewviews.h"

namespace {

// Resident memory in MiB, from /proc/self/statm.
double ResidentMiB()
{
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

void WritePdf(const QString& path, int pages)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    writer.setResolution(72);
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(11);
    painter.setFont(font);
    for (int page = 0; page < pages; ++page) {
        if (page > 0)
            writer.newPage();
        for (int line = 0; line < 50; ++line)
            painter.drawText(40, 60 + line * 15,
                             QStringLiteral("page %1 line %2: the godwit flew south over the estuary").arg(page + 1).arg(line));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int pages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.pdf"));
    WritePdf(path, pages);
    std::printf("PDF of %d pages, 4 previews, %d rounds\n", pages, rounds);
    std::printf("round  resident MiB  page images kept\n");
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<PreviewController>> previews;
        size_t kept = 0;
        for (int k = 0; k < 4; ++k) {
            auto preview = std::make_unique<PreviewController>(nullptr, nullptr);
            preview->GetContainerView()->resize(900, 700);
            preview->GetContainerView()->show();
            preview->SetSearchString(QStringLiteral("godwit"));
            preview->UpdatePreviewWithFile(path, -1);
            while (!preview->HighlightingDone())
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            if (MorePDFView* view = preview->PdfView())
                for (int page = 0; page < pages; page += 3) {
                    view->GoToPage(page);
                    view->viewport()->repaint();
                }
            if (MorePDFView* view = preview->PdfView())
                kept += view->RenderedPageCount();
            previews.push_back(std::move(preview));
        }
        previews.clear();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
        std::printf("%5d  %12.1f  %16zu\n", round + 1, ResidentMiB(), kept);
        std::fflush(stdout);
    }
    return 0;
}
