// Soak of the preview with large PDFs: a PDF of many pages is previewed
// offscreen in four previews at once, each scrolled through page by page,
// then closed and opened again, many rounds. The program prints the
// process's resident memory and the page images the views keep after each
// round; both stay level when nothing leaks. Run on an X server
// (QT_QPA_PLATFORM=xcb, e.g. under Xvfb) it also prints the X resources the
// process holds there (windows, pixmaps, graphics contexts, pictures, all,
// and the pixmaps' bytes, from the X-Resource extension) and the System V
// shared-memory segments it has attached.
//
//   seeker_previewsoak_bench [rounds] [pages]

#include <QApplication>
#include <QGuiApplication>
#include <QFont>
#include <QPainter>
#include <QPdfWriter>
#include <QTemporaryDir>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifdef WIMBREL_BENCH_XRES
#include <xcb/res.h>
#include <xcb/xcb.h>
#endif

#include "app/preview/previewcontroller.h"
#include "app/preview/previewviews.h"

namespace {

// Resident memory in MiB, from /proc/self/statm.
double ResidentMiB()
{
    // The second number in statm is the resident size in pages, taken here as 4096 bytes each:
    // 25,600 pages give 100 MiB.
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// System V shared-memory segments attached, from /proc/self/maps.
int SharedMemorySegments()
{
    // Linux lists an attached System V segment in maps under a name that starts with /SYSV. Each
    // attachment has its own line, so a segment attached twice counts twice.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    int count = 0;
    while (std::getline(maps, line))
        if (line.find("/SYSV") != std::string::npos)
            ++count;
    return count;
}

// What this process holds on the X server, by resource type.
struct XResources {
    // Stays false when there is no probe or the server gave no answer, which lets main tell
    // missing figures from real zeros.
    bool known = false;
    std::map<std::string, unsigned> counts;
    unsigned total = 0;
    double pixmapMiB = 0;
};

#ifdef WIMBREL_BENCH_XRES
// A connection of its own asks the X-Resource extension about the other
// connections of this process (the application's).
class XResourceProbe {
public:
    XResourceProbe()
    {
        // xcb_connect returns a connection object even when it fails, so the destructor can
        // disconnect without a check. After a failure mUsable stays false and Measure asks
        // nothing.
        mConnection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(mConnection))
            return;
        // Finding clients by process id came with version 1.2 of the extension, hence the version
        // asked for.
        xcb_res_query_version_reply_t* version =
            xcb_res_query_version_reply(mConnection, xcb_res_query_version(mConnection, 1, 2), nullptr);
        mUsable = version != nullptr;
        free(version);
        // The server names a client by the base of its resource ids. Keeping our own lets Measure
        // leave this probe's connection out of the figures.
        mOwnBase = xcb_get_setup(mConnection)->resource_id_base;
    }
    ~XResourceProbe() { xcb_disconnect(mConnection); }
    XResourceProbe(const XResourceProbe&) = delete;
    XResourceProbe& operator=(const XResourceProbe&) = delete;

    XResources Measure()
    {
        XResources result;
        if (!mUsable)
            return result;
        // Client 0 stands for all clients, and the mask asks for the process id of each one
        // connected locally.
        xcb_res_client_id_spec_t all{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
        xcb_res_query_client_ids_reply_t* ids =
            xcb_res_query_client_ids_reply(mConnection, xcb_res_query_client_ids(mConnection, 1, &all), nullptr);
        if (!ids)
            return result;
        result.known = true;
        for (auto it = xcb_res_query_client_ids_ids_iterator(ids); it.rem; xcb_res_client_id_value_next(&it)) {
            const uint32_t* value = xcb_res_client_id_value_value(it.data);
            // The length is tested first because value[0] may be read only when the entry carries
            // a value. Then other processes are passed over, and so is the probe itself, which
            // shares the application's process id.
            if (xcb_res_client_id_value_value_length(it.data) < 1 || value[0] != static_cast<uint32_t>(getpid()) ||
                it.data->spec.client == mOwnBase)
                continue;
            Add(it.data->spec.client, result);
        }
        free(ids);
        return result;
    }

private:
    // Adds one connection's figures to the result, so a process with several connections gets
    // their sum. If the server does not answer one of the two requests, that part is left as it
    // was.
    void Add(uint32_t client, XResources& result)
    {
        xcb_res_query_client_resources_reply_t* resources = xcb_res_query_client_resources_reply(
            mConnection, xcb_res_query_client_resources(mConnection, client), nullptr);
        if (resources) {
            for (auto it = xcb_res_query_client_resources_types_iterator(resources); it.rem;
                 xcb_res_type_next(&it)) {
                result.counts[AtomName(it.data->resource_type)] += it.data->count;
                result.total += it.data->count;
            }
            free(resources);
        }
        xcb_res_query_client_pixmap_bytes_reply_t* bytes = xcb_res_query_client_pixmap_bytes_reply(
            mConnection, xcb_res_query_client_pixmap_bytes(mConnection, client), nullptr);
        if (bytes) {
            // The byte count comes as two 32-bit halves, with the upper one in bytes_overflow. An
            // overflow of 1 and 1,048,576 bytes make 4096 + 1 = 4097 MiB.
            result.pixmapMiB += (static_cast<double>(bytes->bytes_overflow) * 4294967296.0 + bytes->bytes) /
                                (1024.0 * 1024.0);
            free(bytes);
        }
    }
    // Each unknown atom costs a round trip to the server, so names are kept for later rounds. If
    // the server gives no name, the atom's number in decimal takes its place and is kept as well.
    std::string AtomName(xcb_atom_t atom)
    {
        auto found = mAtomNames.find(atom);
        if (found != mAtomNames.end())
            return found->second;
        std::string name = std::to_string(atom);
        if (xcb_get_atom_name_reply_t* reply =
                xcb_get_atom_name_reply(mConnection, xcb_get_atom_name(mConnection, atom), nullptr)) {
            // The name in the reply has no terminating zero, so its length has to be passed along.
            name.assign(xcb_get_atom_name_name(reply), static_cast<size_t>(xcb_get_atom_name_name_length(reply)));
            free(reply);
        }
        return mAtomNames[atom] = name;
    }

    xcb_connection_t* mConnection = nullptr;
    bool mUsable = false;
    uint32_t mOwnBase = 0;
    std::map<xcb_atom_t, std::string> mAtomNames;
};
#endif

void WritePdf(const QString& path, int pages)
{
    QPdfWriter writer(path);
    writer.setPageSize(QPageSize(QPageSize::A4));
    // At 72 dots an inch one unit is one point, so the 11-point lines, set 15 units apart, do not
    // overlap. The last of the 50 has its baseline at 60 + 49 * 15 = 795.
    writer.setResolution(72);
    // Declared after the writer and so destroyed first, which finishes the document while the
    // writer still exists.
    QPainter painter(&writer);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPointSize(11);
    painter.setFont(font);
    for (int page = 0; page < pages; ++page) {
        // The painter starts out on the first page; asking for a new one there would put an empty
        // page in front.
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
    // The final 0 keeps a platform already set in the environment, which is how a run under xcb
    // gets through. It has to come before QApplication, which reads the variable when it is built.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication application(argc, argv);
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const int pages = argc > 2 ? std::max(1, std::atoi(argv[2])) : 300;
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("large.pdf"));
    WritePdf(path, pages);
    std::printf("PDF of %d pages, 4 previews, %d rounds, platform %s\n", pages, rounds,
                qPrintable(QGuiApplication::platformName()));
#ifdef WIMBREL_BENCH_XRES
    std::unique_ptr<XResourceProbe> probe;
    // Only under xcb does the application hold anything on an X server; on other platforms the
    // probe stays null and measureX returns figures marked as unknown.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        probe = std::make_unique<XResourceProbe>();
#endif
    const auto measureX = [&] {
#ifdef WIMBREL_BENCH_XRES
        if (probe)
            return probe->Measure();
#endif
        return XResources();
    };
    std::printf("round  resident MiB  page images kept  shm segments  X windows  X pixmaps  X GCs  X pictures"
                "  X resources  X pixmap MiB\n");
    for (int round = 0; round < rounds; ++round) {
        std::vector<std::unique_ptr<PreviewController>> previews;
        size_t kept = 0;
        for (int k = 0; k < 4; ++k) {
            auto preview = std::make_unique<PreviewController>(nullptr, nullptr);
            preview->GetContainerView()->resize(900, 700);
            preview->GetContainerView()->show();
            preview->SetSearchString(QStringLiteral("godwit"));
            preview->UpdatePreviewWithFile(path, -1);
            // Loading and highlighting go on in the event loop, so it is turned until they are
            // done; scrolling earlier could meet a view that is not yet filled.
            while (!preview->HighlightingDone())
                QApplication::processEvents(QEventLoop::AllEvents, 5);
            // Visits every third page: with 300 pages these are 0, 3, 6 up to 297, a hundred in
            // all. The repaint draws at once, whereas a plain update would wait for the event loop
            // and merge the visits into one drawing.
            if (MorePDFView* view = preview->PdfView())
                for (int page = 0; page < pages; page += 3) {
                    view->GoToPage(page);
                    view->viewport()->repaint();
                }
            // Counted while the preview is still open, so the column shows what the four views
            // held together at the end of their scrolling and not what remains after closing.
            if (MorePDFView* view = preview->PdfView())
                kept += view->RenderedPageCount();
            previews.push_back(std::move(preview));
        }
        // The order matters for the measurement below. Destroying the previews may leave objects
        // waiting for deleteLater, and processEvents alone does not carry that out here, so those
        // deletions are sent explicitly before the remaining events run. Without this, memory
        // awaiting deletion would look like a leak.
        previews.clear();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
        // Not const, because reading counts with square brackets adds a zero for a type the server
        // did not list.
        XResources x = measureX();
        if (x.known)
            std::printf("%5d  %12.1f  %16zu  %12d  %9u  %9u  %5u  %10u  %11u  %12.1f\n", round + 1, ResidentMiB(), kept,
                        SharedMemorySegments(), x.counts["WINDOW"], x.counts["PIXMAP"], x.counts["GC"],
                        x.counts["PICTURE"], x.total, x.pixmapMiB);
        else
            std::printf("%5d  %12.1f  %16zu  %12d  (no X-Resource figures)\n", round + 1, ResidentMiB(), kept,
                        SharedMemorySegments());
        // Makes each row appear as its round ends, even when the output goes to a file or a pipe.
        std::fflush(stdout);
    }
    return 0;
}
