#include "app/preview/previewviews.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QFormLayout>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QMimeData>
#include <QPainter>
#include <QPdfDocument>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QApplication>
#include <QVBoxLayout>
#include <QVideoWidget>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <cmath>

#include "app/shell/userdefaults.h"
#include "foundation/settings/propertylist.h"

namespace {

std::atomic<qint64> gPageLimit{MoreWebView::kMaxPageBytes};

// The file's bytes, or nothing when it is larger than the page limit.
QVariant BoundedResource(QFile& file)
{
    if (file.size() > MoreWebView::PageLimit())
        return QVariant();
    return QVariant(file.read(MoreWebView::PageLimit()));
}

// Room between pages (when page breaks are shown) and around them.
constexpr double kPageGap = 8;
constexpr double kPageMargin = 4;
// Scales a PDF view accepts.
constexpr double kMinScale = 0.1;
constexpr double kMaxScale = 16;
// A document leaving a view from this many characters on is freed aside
// (a page by a worker, a text in steps): freeing a large one at once takes
// the event loop's time.
constexpr int kFreedAsideCharacters = 1024 * 1024;
// Blocks freed at a time, and the pause after each batch.
constexpr int kFreedBlocksPerBatch = 2000;
constexpr unsigned long kFreedBatchPauseMilliseconds = 1;
// The event loop's time a step of freeing a leaving text takes at most.
constexpr qint64 kFreeStepMilliseconds = 4;
// A page parsed by a worker is said loaded (and walked for its hits) this
// long after its first paint: other repaints come between.
constexpr int kShownBeforeWalkMilliseconds = 20;
// The longest wait for that first paint (a view may not paint at all).
constexpr int kFirstPaintWaitMilliseconds = 200;

double ReadReal(UserDefaults* defaults, const std::string& key, double fallback)
{
    if (!defaults)
        return fallback;
    const PropertyListValue* value = defaults->Preferences().GetValue(key);
    if (!value)
        return fallback;
    if (value->kind == PropertyListValue::kReal || value->kind == PropertyListValue::kInteger) {
        bool ok = false;
        const double number = QString::fromStdString(value->text).toDouble(&ok);
        return ok ? number : fallback;
    }
    return fallback;
}

void WriteReal(UserDefaults* defaults, const std::string& key, double number)
{
    if (!defaults)
        return;
    PropertyListValue value;
    value.kind = PropertyListValue::kReal;
    value.text = QString::number(number, 'g', 10).toStdString();
    defaults->Preferences().SetValue(key, value);
}

bool ReadBool(UserDefaults* defaults, const std::string& key, bool fallback)
{
    bool value = fallback;
    if (defaults && !defaults->Preferences().GetBool(key, value))
        value = fallback;
    return value;
}

long long ReadInteger(UserDefaults* defaults, const std::string& key, long long fallback)
{
    long long value = fallback;
    if (defaults && !defaults->Preferences().GetInteger(key, value))
        value = fallback;
    return value;
}

} // namespace

bool UseSelectionForFind(const QString& selection, const FindSelectionHandler& handler)
{
    if (selection.isEmpty())
        return false;
    if (QClipboard* clipboard = QGuiApplication::clipboard(); clipboard && clipboard->supportsFindBuffer())
        clipboard->setText(selection, QClipboard::FindBuffer);
    if (handler)
        handler(selection);
    return true;
}

QFont StoredPlainTextFont(UserDefaults* defaults)
{
    QString name = QString::fromLatin1(kPlainTextFontName);
    double size = kPlainTextFontSize;
    if (defaults) {
        std::string stored;
        if (defaults->Preferences().GetString(kPlainTextFontNameKey, stored) && !stored.empty())
            name = QString::fromStdString(stored);
        size = ReadReal(defaults, kPlainTextFontSizeKey, size);
    }
    QFont font(name);
    font.setStyleHint(QFont::TypeWriter);
    font.setPointSizeF(size > 0 ? size : kPlainTextFontSize);
    return font;
}

void StorePlainTextFont(UserDefaults* defaults, const QFont& font)
{
    if (!defaults)
        return;
    defaults->SetString(kPlainTextFontNameKey, font.family().toStdString());
    WriteReal(defaults, kPlainTextFontSizeKey, font.pointSizeF());
}

namespace {

// Readies a document no view shows for freeing block by block: nobody hears
// of it as it shrinks, and undo stays on, so that what is removed stays in
// the text buffer (with undo off, each removal may copy the whole rest of
// the text to compact it).
void CutOffForFreeing(QTextDocument* document)
{
    document->disconnect();
    document->documentLayout()->disconnect();
    document->setUndoRedoEnabled(true);
}

// Removes the last batch of blocks of a document; false when it has no more
// than a batch left, or when nothing could be removed.
bool RemoveLastBlocks(QTextDocument* document)
{
    const int blocks = document->blockCount();
    if (blocks <= kFreedBlocksPerBatch)
        return false;
    QTextCursor cursor(document);
    cursor.setPosition(document->findBlockByNumber(blocks - kFreedBlocksPerBatch).position());
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    return document->blockCount() < blocks;
}

// Frees a large page block by block from its end, a batch at a time with a
// pause between. Most of its small blocks (the layouts of its lines) were
// allocated by the event loop and go back under the lock of the event loop's
// allocator: freed at once, they would hold that lock most of the time for a
// second or more, and a worker stopped while holding it stops the event loop
// as long. That memory stays with the allocator once freed: it goes back to
// the system after each batch, a little at a time (trimmed all at once, it
// would hold the allocator's locks for a tenth of a second).
void FreePageInBatches(QTextDocument* document)
{
    CutOffForFreeing(document);
    // A page without a page size is no longer laid out as its end goes.
    document->setPageSize(QSizeF(0, 0));
    const auto giveBack = [] {
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    };
    while (RemoveLastBlocks(document)) {
        giveBack();
        QThread::msleep(kFreedBatchPauseMilliseconds);
    }
    delete document;
    giveBack();
}

// Frees a page no view shows any more; a large one off the event loop.
void FreeLeavingPage(QTextDocument* page)
{
    if (page->characterCount() < kFreedAsideCharacters) {
        delete page;
        return;
    }
    page->setParent(nullptr);
    page->moveToThread(nullptr);
    QThreadPool::globalInstance()->start([page] { FreePageInBatches(page); });
}

}  // namespace

// MoreTextView

MoreTextView::MoreTextView(UserDefaults* defaults, QWidget* parent) : QPlainTextEdit(parent), mDefaults(defaults)
{
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    mPlainTextFont = StoredPlainTextFont(mDefaults);
    mFreeTimer.setObjectName("freeLeavingText");
    mFreeTimer.setInterval(0);
    connect(&mFreeTimer, &QTimer::timeout, this, &MoreTextView::FreeLeavingStep);
    StartFreshDocument();
}

MoreTextView::~MoreTextView()
{
    for (QTextDocument* document : mLeavingDocuments)
        delete document;
}

void MoreTextView::StartFreshDocument()
{
    // A new document: nothing of the last one's formats, layout or undo
    // steps goes on, and its memory goes with it.
    // (The editor's own first document is freed by the editor itself.)
    QTextDocument* old = document();
    const bool ours = old && old->parent() == this;
    auto* fresh = new QTextDocument(this);
    fresh->setDocumentLayout(new QPlainTextDocumentLayout(fresh));
    fresh->setUndoRedoEnabled(true);
    setDocument(fresh);
    setCurrentCharFormat(QTextCharFormat());
    if (!ours)
        return;
    if (old->characterCount() < kFreedAsideCharacters) {
        delete old;
        return;
    }
    // A large text is freed here, not by a worker: its small blocks were
    // allocated by the event loop, and a worker freeing them would hold the
    // event loop's allocator most of the time. Its layout still points at
    // this view, which hears nothing of it as it shrinks.
    CutOffForFreeing(old);
    mLeavingDocuments.push_back(old);
    mFreeTimer.start();
}

void MoreTextView::FreeLeavingStep()
{
    QElapsedTimer step;
    step.start();
    while (!mLeavingDocuments.empty() && step.elapsed() < kFreeStepMilliseconds) {
        QTextDocument* document = mLeavingDocuments.front();
        if (RemoveLastBlocks(document))
            continue;
        // What is left (or what would not go block by block) goes at once.
        mLeavingDocuments.pop_front();
        delete document;
    }
    if (mLeavingDocuments.empty()) {
        mFreeTimer.stop();
        // The allocator keeps the freed blocks of a large text scattered in
        // its heap: they go back to the system in one trim, off the event
        // loop (which waits for the allocator only if it allocates then).
#if defined(__GLIBC__)
        QThreadPool::globalInstance()->start([] { malloc_trim(0); });
#endif
    }
}

void MoreTextView::SetPlainTextFont(const QFont& font)
{
    const double old = mPlainTextFont.pointSizeF();
    mPlainTextFont = font;
    StorePlainTextFont(mDefaults, font);
    if (mDisplaysPlainText && old > 0) {
        QTextCursor cursor(document());
        cursor.select(QTextCursor::Document);
        QTextCharFormat format;
        format.setFont(font);
        cursor.mergeCharFormat(format);
    }
    mZoomFactor = 1.0;
}

void MoreTextView::SetPlainText(const QString& text)
{
    mZoomFactor = 1.0;
    // The font may have been chosen in another view.
    if (mDefaults)
        mPlainTextFont = StoredPlainTextFont(mDefaults);
    StartFreshDocument();
    document()->setDefaultFont(mPlainTextFont);
    setPlainText(text);
    mDisplaysPlainText = true;
    mAllowsCopying = true;
}

void MoreTextView::SetRichText(const QString& html)
{
    mZoomFactor = 1.0;
    StartFreshDocument();
    document()->setDefaultFont(font());
    document()->setHtml(html);
    mDisplaysPlainText = false;
    mAllowsCopying = true;
}

void MoreTextView::SetDocumentCopy(const QTextDocument& source)
{
    mZoomFactor = 1.0;
    StartFreshDocument();
    QTextCursor cursor(document());
    cursor.insertFragment(QTextDocumentFragment(&source));
    document()->clearUndoRedoStacks();
    mDisplaysPlainText = false;
    mAllowsCopying = true;
}

void MoreTextView::ScrollToPosition(int position, int margin)
{
    QTextCursor cursor(document());
    cursor.setPosition(std::clamp(position, 0, std::max(0, document()->characterCount() - 1)));
    const QTextBlock block = cursor.block();
    int line = block.firstLineNumber();
    if (const QTextLayout* layout = block.layout(); layout && layout->lineCount() > 0)
        line += std::max(0, layout->lineForTextPosition(cursor.positionInBlock()).lineNumber());
    // The scroll bar counts lines.
    const double spacing = QFontMetricsF(document()->defaultFont()).lineSpacing();
    const int marginLines = spacing > 0 ? static_cast<int>(std::ceil(margin / spacing)) : 0;
    verticalScrollBar()->setValue(std::max(0, line - marginLines));
}

QString MoreTextView::SelectedText() const
{
    // Paragraph breaks of a selection become single spaces.
    QString text = textCursor().selectedText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char(' '));
    return text;
}

void MoreTextView::ZoomBy(double factor)
{
    if (factor <= 0)
        return;
    mZoomFactor *= factor;
    // Every run's font grows by the factor; kept out of the undo history so
    // that the highlighting's one undoable change stays the last.
    const bool undo = document()->isUndoRedoEnabled();
    document()->setUndoRedoEnabled(false);
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextFragment fragment = it.fragment();
            if (!fragment.isValid())
                continue;
            QTextCharFormat format = fragment.charFormat();
            QFont font = format.font();
            const double size = font.pointSizeF() > 0 ? font.pointSizeF() : document()->defaultFont().pointSizeF();
            font.setPointSizeF(size * factor);
            QTextCursor cursor(document());
            cursor.setPosition(fragment.position());
            cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
            QTextCharFormat change;
            change.setFont(font, QTextCharFormat::FontPropertiesSpecifiedOnly);
            change.setFontPointSize(font.pointSizeF());
            cursor.mergeCharFormat(change);
        }
    }
    QFont base = document()->defaultFont();
    if (base.pointSizeF() > 0) {
        base.setPointSizeF(base.pointSizeF() * factor);
        document()->setDefaultFont(base);
    }
    document()->setUndoRedoEnabled(undo);
}

void MoreTextView::PrintDocument()
{
    QPrinter printer;
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() == QDialog::Accepted)
        print(&printer);
}

QMimeData* MoreTextView::createMimeDataFromSelection() const
{
    if (!mAllowsCopying)
        return new QMimeData;
    if (mDisplaysPlainText) {
        auto* data = new QMimeData;
        data->setText(textCursor().selection().toPlainText());
        return data;
    }
    return QPlainTextEdit::createMimeDataFromSelection();
}

void MoreTextView::keyPressEvent(QKeyEvent* event)
{
    if (!mAllowsCopying && event->matches(QKeySequence::Copy)) {
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

// MoreWebView

MoreWebView::MoreWebView(QWidget* parent) : QTextBrowser(parent)
{
    setOpenLinks(false);
    setOpenExternalLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, &MoreWebView::Navigate);
}

MoreWebView::~MoreWebView()
{
    // The page taken from a worker leaves the view first (the view lets go
    // of it here), then is freed like a leaving text.
    QTextDocument* page = document();
    if (page && page->parent() == this && page->characterCount() >= kFreedAsideCharacters) {
        page->setParent(nullptr);
        setDocument(new QTextDocument(this));
        FreeLeavingPage(page);
    }
}

void MoreWebView::LoadURL(const QUrl& url)
{
    if (!url.isLocalFile()) {
        // Pages of other places are the browser's, never fetched here.
        if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
            QDesktopServices::openUrl(url);
        ++mPageGeneration;
        mPageLoading = false;
        clear();
        emit pageLoaded();
        return;
    }
    ++mPageGeneration;
    mPageLoading = false;
    const QString path = url.toLocalFile();
    const qint64 size = QFileInfo(path).size();
    if (size < kBackgroundPageBytes && size <= PageLimit()) {
        setSource(url, QTextDocument::HtmlResource);
        mPageURL = url;
        emit pageLoaded();
        return;
    }
    // A large page is parsed by a worker into a document of its own, which
    // is handed over whole; the view shows nothing meanwhile. A page no
    // longer wanted (the view gone, another page asked for) is dropped.
    clear();
    mPageURL = url;
    mPageLoading = true;
    const int generation = ++mPageGeneration;
    QThread* home = thread();
    QPointer<MoreWebView> view(this);
    QThreadPool::globalInstance()->start([view, url, path, generation, home] {
        QFile file(path);
        QByteArray bytes;
        const qint64 limit = PageLimit();
        if (file.open(QIODevice::ReadOnly))
            bytes = file.read(limit);
        // A page cut to what is shown ends with a line saying so.
        if (file.size() > limit)
            bytes += QStringLiteral("<p>[The preview shows the first %1 MB of this file of %2 MB.]</p>")
                         .arg(limit / (1024 * 1024))
                         .arg(file.size() / (1024 * 1024))
                         .toUtf8();
        auto* page = new QTextDocument;
        page->setBaseUrl(url);
        // Linked style sheets: local files only, as the view's own loader.
        page->setResourceProvider([url](const QUrl& name) -> QVariant {
            const QUrl resolved = name.isRelative() ? url.resolved(name) : name;
            if (!resolved.isLocalFile())
                return QVariant();
            QFile linked(resolved.toLocalFile());
            return linked.open(QIODevice::ReadOnly) ? BoundedResource(linked) : QVariant();
        });
        page->setHtml(QString::fromUtf8(bytes));
        page->setResourceProvider(nullptr);
        page->moveToThread(home);
        // Freed with the call when it is not taken.
        struct Delivery {
            QTextDocument* page = nullptr;
            ~Delivery()
            {
                if (page)
                    page->deleteLater();
            }
        };
        auto delivery = std::make_shared<Delivery>();
        delivery->page = page;
        QMetaObject::invokeMethod(
            qApp,
            [view, delivery, generation] {
                if (!view || view->mPageGeneration != generation)
                    return;
                view->TakePage(std::exchange(delivery->page, nullptr));
            },
            Qt::QueuedConnection);
    });
}

qint64 MoreWebView::PageLimit() { return gPageLimit.load(); }

void MoreWebView::SetPageLimit(qint64 bytes) { gPageLimit.store(bytes); }

void MoreWebView::TakePage(QTextDocument* page)
{
    // (The browser's own first document is freed by the browser itself.)
    QTextDocument* old = document();
    const bool ours = old && old->parent() == this;
    page->setParent(this);
    setDocument(page);
    if (ours)
        old->deleteLater();
    // The page's first screen is shown before anything walks it: the walk
    // waits a while after the first paint (itself long with a large page),
    // so that other widgets repaint between. A view that does not paint
    // soon waits no longer.
    mAwaitedPaint = mPageGeneration;
    QTimer::singleShot(kFirstPaintWaitMilliseconds, this,
                       [this, generation = mPageGeneration] { LoadedAfterShown(generation); });
}

void MoreWebView::LoadedAfterShown(int generation)
{
    if (mAwaitedPaint != generation || mPageGeneration != generation)
        return;
    mAwaitedPaint = 0;
    QTimer::singleShot(kShownBeforeWalkMilliseconds, this, [this, generation] {
        if (mPageGeneration != generation)
            return;
        mPageLoading = false;
        emit pageLoaded();
    });
}

void MoreWebView::paintEvent(QPaintEvent* event)
{
    QTextBrowser::paintEvent(event);
    if (mAwaitedPaint != 0)
        LoadedAfterShown(mAwaitedPaint);
}

void MoreWebView::LoadHTML(const QString& html, const QUrl& base)
{
    ++mPageGeneration;
    mPageLoading = false;
    mPageURL = base;
    document()->setBaseUrl(base);
    setHtml(html);
    emit pageLoaded();
}

void MoreWebView::ZoomActualSize()
{
    if (mZoom > 0)
        zoomOut(mZoom);
    else if (mZoom < 0)
        zoomIn(-mZoom);
    mZoom = 0;
}

void MoreWebView::PrintDocument()
{
    QPrinter printer;
    constexpr double kMarginMillimetres = 6;
    printer.setPageMargins(QMarginsF(kMarginMillimetres, kMarginMillimetres, kMarginMillimetres,
                                     kMarginMillimetres),
                           QPageLayout::Millimeter);
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() == QDialog::Accepted)
        print(&printer);
}

QVariant MoreWebView::loadResource(int type, const QUrl& name)
{
    QUrl url = name;
    if (url.isRelative())
        url = document()->baseUrl().resolved(url);
    if (mResourceResolver && url.scheme() != QLatin1String("file")) {
        const QUrl mapped = mResourceResolver(url);
        if (!mapped.isEmpty())
            url = mapped;
    }
    if (!url.isLocalFile() || !QFileInfo(url.toLocalFile()).isFile()) {
        if (!mRefused.contains(name))
            mRefused.push_back(name);
        return QVariant();
    }
    QFile file(url.toLocalFile());
    const QVariant read = file.open(QIODevice::ReadOnly) ? BoundedResource(file) : QVariant();
    if (!read.isValid()) {
        if (!mRefused.contains(name))
            mRefused.push_back(name);
        return QVariant();
    }
    const QByteArray bytes = read.toByteArray();
    if (type == QTextDocument::ImageResource)
        return bytes;
    if (type == QTextDocument::HtmlResource || type == QTextDocument::StyleSheetResource)
        return QString::fromUtf8(bytes);
    return bytes;
}

void MoreWebView::Navigate(const QUrl& url)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto")) {
        QDesktopServices::openUrl(url);
        return;
    }
    if (url.hasFragment() && (url.isRelative() || url.adjusted(QUrl::RemoveFragment) == mPageURL.adjusted(QUrl::RemoveFragment))) {
        scrollToAnchor(url.fragment());
        return;
    }
    QUrl target = url.isRelative() ? document()->baseUrl().resolved(url) : url;
    if (mResourceResolver && !target.isLocalFile()) {
        const QUrl mapped = mResourceResolver(target);
        if (!mapped.isEmpty())
            target = mapped;
    }
    if (target.isLocalFile() && QFileInfo(target.toLocalFile()).isFile())
        LoadURL(target);
}

// MorePDFView

MorePDFView::MorePDFView(UserDefaults* defaults, QWidget* parent) : QAbstractScrollArea(parent), mDefaults(defaults)
{
    viewport()->setBackgroundRole(QPalette::Dark);
    viewport()->setAutoFillBackground(true);
    SetDefaultsName(QString());
}

MorePDFView::~MorePDFView() = default;

QString MorePDFView::DefaultsKey(const QString& name, const QString& key)
{
    return QStringLiteral("PDF%1%2").arg(name, key);
}

void MorePDFView::SetDefaultsName(const QString& name)
{
    mDefaultsName = name;
    const auto key = [&](const char* what) { return DefaultsKey(name, QLatin1String(what)).toStdString(); };
    mAutoScales = ReadBool(mDefaults, key("AutoScales"), true);
    mScale = std::clamp(ReadReal(mDefaults, key("ScaleFactor"), 1.0), kMinScale, kMaxScale);
    mPageBreaks = ReadBool(mDefaults, key("DisplayPageBreaks"), false);
    mMode = static_cast<int>(std::clamp<long long>(ReadInteger(mDefaults, key("DisplayMode"), 1), 0, 3));
    mBook = ReadBool(mDefaults, key("DisplaysAsBook"), false);
    ApplySettings();
}

void MorePDFView::SaveDefaults()
{
    if (!mDefaults)
        return;
    const auto key = [&](const char* what) { return DefaultsKey(mDefaultsName, QLatin1String(what)).toStdString(); };
    mDefaults->SetBool(key("AutoScales"), mAutoScales);
    WriteReal(mDefaults, key("ScaleFactor"), mScale);
    mDefaults->SetBool(key("DisplayPageBreaks"), mPageBreaks);
    mDefaults->SetInteger(key("DisplayMode"), mMode);
    mDefaults->SetBool(key("DisplaysAsBook"), mBook);
    mDefaults->SetInteger(key("DisplayBox"), 0);
}

void MorePDFView::SetDocument(QPdfDocument* document)
{
    mDocument = document;
    mSinglePage = 0;
    mLastReportedPage = -1;
    mHighlights.clear();
    mRendered.clear();
    Relayout();
    verticalScrollBar()->setValue(0);
}

void MorePDFView::SetHighlights(std::vector<HitRect> rects)
{
    mHighlights = std::move(rects);
    viewport()->update();
}

int MorePDFView::PageCount() const
{
    return mDocument ? mDocument->pageCount() : 0;
}

QSizeF MorePDFView::PageSize(int page) const
{
    QSizeF size = mDocument ? mDocument->pagePointSize(page) : QSizeF();
    if (mRotation % 180 != 0)
        size.transpose();
    return size;
}

double MorePDFView::EffectiveScale() const
{
    if (!mAutoScales || !mDocument || PageCount() == 0)
        return mScale;
    double widest = 0;
    const bool twoUp = mMode == kTwoUp || mMode == kTwoUpContinuous;
    for (int page = 0; page < PageCount(); ++page)
        widest = std::max(widest, PageSize(page).width());
    if (twoUp)
        widest *= 2;
    if (widest <= 0)
        return mScale;
    const double room = viewport()->width() - 2 * kPageMargin - (twoUp ? kPageGap : 0);
    return std::clamp(room / widest, kMinScale, kMaxScale);
}

void MorePDFView::Relayout()
{
    mBoxes.clear();
    const int count = PageCount();
    const double scale = EffectiveScale();
    const bool continuous = mMode == kSinglePageContinuous || mMode == kTwoUpContinuous;
    const bool twoUp = mMode == kTwoUp || mMode == kTwoUpContinuous;
    const double gap = mPageBreaks ? kPageGap : 0;
    // Rows of one or two pages; a book shows its first page alone on the right.
    std::vector<std::vector<int>> rows;
    for (int page = 0; page < count;) {
        std::vector<int> row{page};
        const bool alone = twoUp && mBook && page == 0;
        if (twoUp && !alone && page + 1 < count)
            row.push_back(page + 1);
        page += static_cast<int>(row.size());
        rows.push_back(row);
    }
    double y = kPageMargin;
    double width = 0;
    for (const auto& row : rows) {
        if (!continuous && std::find(row.begin(), row.end(), mSinglePage) == row.end())
            continue;
        double x = kPageMargin;
        if (twoUp && mBook && row.front() == 0)
            x += PageSize(0).width() * scale + kPageGap;
        double height = 0;
        for (int page : row) {
            const QSizeF size = PageSize(page) * scale;
            mBoxes.push_back({page, QRectF(QPointF(x, y), size)});
            x += size.width() + kPageGap;
            height = std::max(height, size.height());
        }
        width = std::max(width, x);
        y += height + gap;
    }
    mLayoutSize = QSizeF(width + kPageMargin, y + kPageMargin);
    verticalScrollBar()->setRange(0, std::max(0, static_cast<int>(mLayoutSize.height()) - viewport()->height()));
    verticalScrollBar()->setPageStep(viewport()->height());
    horizontalScrollBar()->setRange(0, std::max(0, static_cast<int>(mLayoutSize.width()) - viewport()->width()));
    horizontalScrollBar()->setPageStep(viewport()->width());
    mRendered.clear();
    viewport()->update();
}

int MorePDFView::CurrentPage() const
{
    if (mBoxes.empty())
        return 0;
    const double top = verticalScrollBar()->value() + 1;
    int current = mBoxes.front().page;
    for (const PageBox& box : mBoxes)
        if (box.rect.top() <= top)
            current = box.page;
    return current;
}

void MorePDFView::GoToPage(int page, QPointF point)
{
    if (page < 0 || page >= PageCount())
        return;
    const bool continuous = mMode == kSinglePageContinuous || mMode == kTwoUpContinuous;
    if (!continuous && mSinglePage != page) {
        mSinglePage = page;
        Relayout();
    }
    for (const PageBox& box : mBoxes)
        if (box.page == page) {
            const double scale = EffectiveScale();
            verticalScrollBar()->setValue(static_cast<int>(box.rect.top() + std::max(0.0, point.y()) * scale));
            break;
        }
    viewport()->update();
    if (mLastReportedPage != CurrentPage()) {
        mLastReportedPage = CurrentPage();
        emit pageChanged(mLastReportedPage);
    }
}

void MorePDFView::SetAutoScales(bool on)
{
    mAutoScales = on;
    Relayout();
}

void MorePDFView::SetScaleFactor(double scale)
{
    if (scale <= 0)
        return;
    mAutoScales = false;
    mScale = std::clamp(scale, kMinScale, kMaxScale);
    Relayout();
    SaveDefaults();
}

void MorePDFView::ZoomToFit()
{
    mAutoScales = true;
    mScale = EffectiveScale();
    mAutoScales = false;
    Relayout();
    SaveDefaults();
}

void MorePDFView::ZoomToField(const QString& percent)
{
    const double value = percent.toDouble() / 100;
    if (value == 0)
        return;
    SetScaleFactor(value);
}

void MorePDFView::DisplaySinglePages()
{
    mMode = (mMode == kSinglePageContinuous || mMode == kTwoUpContinuous) ? kSinglePageContinuous : kSinglePage;
    Relayout();
    SaveDefaults();
}

void MorePDFView::DisplayFacingPages()
{
    mMode = (mMode == kSinglePageContinuous || mMode == kTwoUpContinuous) ? kTwoUpContinuous : kTwoUp;
    Relayout();
    SaveDefaults();
}

void MorePDFView::DisplayContinuous()
{
    static constexpr int kSwapped[] = {kSinglePageContinuous, kSinglePage, kTwoUpContinuous, kTwoUp};
    mSinglePage = CurrentPage();
    mMode = kSwapped[mMode];
    Relayout();
    SaveDefaults();
}

void MorePDFView::DisplayBookMode()
{
    mBook = !mBook;
    Relayout();
    SaveDefaults();
}

void MorePDFView::DisplayPageBreaks()
{
    mPageBreaks = !mPageBreaks;
    Relayout();
    SaveDefaults();
}

void MorePDFView::Rotate(int degrees)
{
    mRotation = ((mRotation + degrees) % 360 + 360) % 360;
    Relayout();
}

void MorePDFView::ApplySettings()
{
    Relayout();
}

QDialog* MorePDFView::GoToOtherPageSheet()
{
    auto* sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("GoToPage"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QFormLayout(sheet);
    auto* field = new QLineEdit(QString::number(CurrentPage() + 1), sheet);
    field->setObjectName(QStringLiteral("mGoToPageField"));
    layout->addRow(tr("Page:"), field);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, sheet);
    layout->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, sheet, [this, sheet, field] {
        GoToOtherPage(field->text().toInt());
        sheet->accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
    sheet->open();
    return sheet;
}

QDialog* MorePDFView::ZoomToPromptSheet()
{
    auto* sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("ZoomToPrompt"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QFormLayout(sheet);
    auto* field = new QLineEdit(QString::number(std::lround(EffectiveScale() * 100)), sheet);
    field->setObjectName(QStringLiteral("mZoomToPromptField"));
    layout->addRow(tr("Zoom (%):"), field);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, sheet);
    layout->addRow(buttons);
    connect(buttons, &QDialogButtonBox::accepted, sheet, [this, sheet, field] {
        ZoomToField(field->text());
        sheet->accept();
    });
    connect(buttons, &QDialogButtonBox::rejected, sheet, &QDialog::reject);
    sheet->open();
    return sheet;
}

void MorePDFView::PrintDocument()
{
    if (!mDocument)
        return;
    QPrinter printer;
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    QPainter painter(&printer);
    for (int page = 0; page < PageCount(); ++page) {
        if (page > 0)
            printer.newPage();
        const QRect target = painter.viewport();
        QSizeF size = mDocument->pagePointSize(page);
        // Pages turn to fit the paper's orientation.
        const bool turn = (size.width() > size.height()) != (target.width() > target.height());
        QPdfDocumentRenderOptions options;
        if (turn) {
            options.setRotation(QPdfDocumentRenderOptions::Rotation::Clockwise90);
            size.transpose();
        }
        const QSize pixels = size.scaled(target.size(), Qt::KeepAspectRatio).toSize();
        painter.drawImage(QPoint(0, 0), mDocument->render(page, pixels, options));
    }
}

void MorePDFView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    if (!mDocument)
        return;
    const QPointF offset(horizontalScrollBar()->value(), verticalScrollBar()->value());
    const QRectF visible(offset, viewport()->size());
    const double scale = EffectiveScale();
    QPdfDocumentRenderOptions options;
    static constexpr QPdfDocumentRenderOptions::Rotation kRotations[] = {
        QPdfDocumentRenderOptions::Rotation::None, QPdfDocumentRenderOptions::Rotation::Clockwise90,
        QPdfDocumentRenderOptions::Rotation::Clockwise180, QPdfDocumentRenderOptions::Rotation::Clockwise270};
    options.setRotation(kRotations[mRotation / 90]);
    for (const PageBox& box : mBoxes) {
        if (!box.rect.intersects(visible))
            continue;
        const QRectF target = box.rect.translated(-offset);
        auto rendered = mRendered.find(box.page);
        if (rendered == mRendered.end() || rendered->second.size() != box.rect.size().toSize())
            rendered = mRendered.insert_or_assign(box.page, mDocument->render(box.page, box.rect.size().toSize(), options))
                           .first;
        painter.fillRect(target, Qt::white);
        painter.drawImage(target.topLeft(), rendered->second);
        // Hit rectangles, turned with the page.
        const QSizeF page = mDocument->pagePointSize(box.page);
        for (const HitRect& hit : mHighlights) {
            if (hit.page != box.page)
                continue;
            QRectF r = hit.bounds;
            switch (mRotation) {
            case 90: r = QRectF(page.height() - r.bottom(), r.left(), r.height(), r.width()); break;
            case 180: r = QRectF(page.width() - r.right(), page.height() - r.bottom(), r.width(), r.height()); break;
            case 270: r = QRectF(r.top(), page.width() - r.right(), r.height(), r.width()); break;
            default: break;
            }
            const QRectF onScreen(target.topLeft() + r.topLeft() * scale, r.size() * scale);
            QColor fill = hit.color;
            fill.setAlphaF(0.5f);
            painter.fillRect(onScreen, fill);
            painter.setPen(hit.color.darker(130));
            painter.drawRect(onScreen);
        }
    }
    // Only the pages on screen and a screen above and below stay drawn: a
    // long document scrolled through would otherwise keep every page image.
    const QRectF kept = visible.adjusted(0, -visible.height(), 0, visible.height());
    for (const PageBox& box : mBoxes)
        if (!box.rect.intersects(kept))
            mRendered.erase(box.page);
}

void MorePDFView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    Relayout();
}

void MorePDFView::scrollContentsBy(int, int)
{
    viewport()->update();
    const int page = CurrentPage();
    if (page != mLastReportedPage) {
        mLastReportedPage = page;
        emit pageChanged(page);
    }
}

// MoreMovieView

MoreMovieView::MoreMovieView(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QVBoxLayout(this);
    mVideoArea = new QWidget(this);
    auto* videoLayout = new QVBoxLayout(mVideoArea);
    videoLayout->setContentsMargins(0, 0, 0, 0);
    mPlay = new QPushButton(tr("Play"), this);
    mPlay->setObjectName(QStringLiteral("mPlayButton"));
    layout->addWidget(mVideoArea, 1);
    layout->addWidget(mPlay, 0, Qt::AlignCenter);
    connect(mPlay, &QPushButton::clicked, this, &MoreMovieView::PlayPause);
}

MoreMovieView::~MoreMovieView() = default;

void MoreMovieView::SetSource(const QUrl& source)
{
    mSource = source;
    mPlay->setText(tr("Play"));
    if (mPlayer) {
        mPlayer->stop();
        mPlayer->setSource(source);
    }
}

void MoreMovieView::PlayPause()
{
    if (!mPlayer) {
        mVideo = new QVideoWidget(mVideoArea);
        mVideoArea->layout()->addWidget(mVideo);
        mPlayer = new QMediaPlayer(this);
        mPlayer->setVideoOutput(mVideo);
        mPlayer->setSource(mSource);
    }
    if (mPlayer->playbackState() == QMediaPlayer::PlayingState) {
        mPlayer->pause();
        mPlay->setText(tr("Play"));
    } else {
        mPlayer->play();
        mPlay->setText(tr("Pause"));
    }
}

// MoreImageView

void MoreImageView::mouseDoubleClickEvent(QMouseEvent* event)
{
    QLabel::mouseDoubleClickEvent(event);
    emit doubleClicked();
}
