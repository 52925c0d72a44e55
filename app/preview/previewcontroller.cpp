/*
 * Shows one document at a time in a pane that suits it and finds the search's hits in it.
 * UpdatePreviewWithFile, UpdatePreviewWithURL and UpdatePreviewWithContents each begin with
 * UpdatePreviewInit, which stops running work and takes the old pane away; a view is then filled
 * and installed. Hits are found in steps: on zero-interval timers for formatted text, PDF pages
 * and web blocks, on a worker for a large text. Each step adds to mFoundWordsPosition and reports
 * to mOccurrences, and GoToOccurrence later scrolls by those positions. Workers reach the
 * controller only through a shared TextLoad, which can be cancelled from the main thread.
 */
#include "app/preview/previewcontroller.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QBuffer>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QLabel>
#include <QMimeDatabase>
#include <QPdfDocument>
#include <QProgressBar>
#include <QScrollBar>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/preview/clippingflavours.h"
#include "app/preview/largetextview.h"
#include "app/preview/occurrencescontroller.h"
#include "app/preview/previewviews.h"
#include "app/preview/rtfdocument.h"
#include "app/shell/displaynames.h"
#include "app/shell/systemutils.h"
#include "client/bookmarks.h"
#include "crawler/pdfextractor.h"
#include "crawler/rtfreader.h"
#include "crawler/textdecoding.h"
#include "foundation/platform/filespec.h"

namespace {

// Work of one highlighting step: hits of rich text, time of a page walk.
constexpr size_t kRichTextHitsPerStep = 50;
// Hits of a text marked as they are found; those after them are marked
// when the view comes to them (what is shown, and a screen around it), so
// that a text with very many hits costs in proportion to what is looked at.
constexpr size_t kEagerHighlights = 500;
// Checked after each block of a page, so a step does at least one block and may run over by the
// time that block takes.
constexpr qint64 kWebStepMilliseconds = 20;
// Rich text is searched in chunks of about this many characters, each cut
// after a line end and searched with some text after it, so that a phrase
// running past the cut is still found whole.
constexpr qsizetype kFindChunk = 64 * 1024;
// Counted from the cut and then extended to the next line end: a hit that starts before the cut is
// found whole if it ends inside this stretch.
constexpr qsizetype kFindOverlap = 4096;
// Checked between chunks, not inside one; the first chunk of a turn is searched whatever the time,
// so a slow search still moves on.
constexpr qint64 kFindStepMilliseconds = 20;
// Text files from this size on are read by a worker and shown in the
// large-text pane: the first screen from a decoded head of the file, then
// the whole text.
constexpr qint64 kSteppedTextBytes = 1024 * 1024;
constexpr qsizetype kTextHeadBytes = 64 * 1024;
// Content from this many characters on is shown in the large-text pane.
constexpr qsizetype kLargeContentCharacters = 1024 * 1024;
// The most of a file the large-text view shows: the view counts its
// characters in ints, and the text is held in memory twice its size.
constexpr qint64 kMaxLargeTextBytes = 512 * 1024 * 1024;
// The hits of a large text are handed over a chunk of this many characters
// at a time.
constexpr qsizetype kLargeTextFindChunk = 64 * 1024;
// Blocks from this size on are mapped apart from the heap: the text of a
// large document grows without being copied, and its memory goes back to
// the system as soon as the document is freed.
constexpr int kMappedBlockBytes = 1024 * 1024;

// Sets the threshold for the whole process, not for one document. Setting it by hand also stops
// glibc from raising it by itself as large blocks are freed, so blocks of this size stay mapped
// apart for good.
void MapLargeBlocks()
{
#if defined(__GLIBC__)
    // Each controller's constructor comes here; the setting is made by the first one only.
    static std::once_flag once;
    std::call_once(once, [] { mallopt(M_MMAP_THRESHOLD, kMappedBlockBytes); });
#endif
}

// Room left above an occurrence scrolled to.
constexpr int kOccurrenceMargin = 36;
// The size of the container before its host lays it out.
constexpr int kContainerWidth = 200;
constexpr int kContainerHeight = 250;
// Hits are made bold and larger ("120%": one step of the HTML sizes).
constexpr int kHitSizeAdjustment = 1;
// The separator of several values in one metadata field.
const QString kMetadataSeparator = QStringLiteral("\u2016\u2182\u2016");

// The English text is itself the key of the translation, under the fixed context
// "PreviewController". A literal changed at a caller no longer finds its translation and is shown
// in English.
QString Text(const char* english)
{
    return QCoreApplication::translate("PreviewController", english);
}

// Copies the units, so the result does not depend on the life of text. The length is passed, so a
// zero unit inside the text does not end it.
QString FromUstring(const ustring& text)
{
    return QString::fromUtf16(reinterpret_cast<const char16_t*>(text.data()), static_cast<qsizetype>(text.size()));
}

QString DecodeFileText(const QByteArray& bytes)
{
    ustring text;
    DecodePlainText(reinterpret_cast<const unsigned char*>(bytes.constData()), static_cast<size_t>(bytes.size()),
                    false, text);
    return FromUstring(text);
}

// Big-endian UTF-16 after the marks of a clipping's text.
QString DecodeClippingUTF16(std::string bytes)
{
    // Little-endian bytes are swapped in place, which is why bytes is taken by value, so that one
    // loop can decode both orders. FF FE 41 00 loses its mark, becomes 00 41 and gives "A".
    // Without a mark the bytes are taken as big-endian as they stand.
    if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        bytes.erase(0, 2);
        for (size_t k = 0; k + 1 < bytes.size(); k += 2)
            std::swap(bytes[k], bytes[k + 1]);
    } else if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFE && uint8_t(bytes[1]) == 0xFF) {
        bytes.erase(0, 2);
    }
    QString text;
    // The test on k + 1 leaves out an odd last byte instead of reading past the end.
    for (size_t k = 0; k + 1 < bytes.size(); k += 2)
        text += QChar(static_cast<char16_t>((uint8_t(bytes[k]) << 8) | uint8_t(bytes[k + 1])));
    return text;
}

QString DecodeMacRoman(const std::string& bytes)
{
    // The converter may be missing from the platform's Qt. Latin-1 then stands in: it agrees for
    // ASCII, while bytes from 0x80 on come out as other characters, but none is lost.
    QStringDecoder decoder("macintosh");
    if (decoder.isValid())
        return decoder.decode(QByteArray::fromStdString(bytes));
    return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The text of a plain-text or RTF file's bytes.
QString TextOfFileBytes(const QByteArray& bytes)
{
    // RTF has to be asked about first: its source is readable text too, and the plain decoder
    // would show the markup.
    if (RtfReader::LooksLikeRtf(bytes.constData(), static_cast<size_t>(bytes.size()))) {
        RtfReader reader;
        ustring decoded;
        reader.Read(bytes.constData(), static_cast<size_t>(bytes.size()), decoded);
        return FromUstring(decoded);
    }
    return DecodeFileText(bytes);
}

// The hits starting in text from from on, up to a line end about chunk
// characters later (returned in to); the text after it is searched as well,
// so that a phrase running past the cut is found whole.
std::vector<Hit> FindHitsInChunk(const HitFinder& finder, const QString& text, qsizetype from, qsizetype chunk,
                                 qsizetype& to)
{
    // With 200000 characters, from 0 and a chunk of 65536, a line end at 65599 makes to 65600, and
    // the search goes on to the line end after 69696. A hit at 65598 is returned even if it runs
    // past 65600; one starting at 65600 is left to the next call, which begins there.
    const qsizetype size = text.size();
    // Gives the place after the next line end, or the end of the text when no line end follows. A
    // text without line ends is therefore searched in one piece, however long.
    const auto afterLineEnd = [&](qsizetype at) {
        const qsizetype end = text.indexOf(QLatin1Char('\n'), std::min(at, size));
        return end < 0 ? size : end + 1;
    };
    // When more than a chunk remains, to lies beyond from + chunk, otherwise it is the end of the
    // text. Callers that pass to back as the next from therefore always get to the end.
    to = size - from <= chunk ? size : afterLineEnd(from + chunk);
    const qsizetype searched = to == size ? size : afterLineEnd(to + kFindOverlap);
    std::vector<Hit> hits;
    // Hits starting in the overlap are found again with the next chunk.
    for (Hit hit : finder.Find(QStringView(text).mid(from, searched - from))) {
        // Find counts from the start of the part it was given; the callers need offsets in the
        // whole text.
        hit.start += static_cast<int>(from);
        if (hit.start < to)
            hits.push_back(hit);
    }
    return hits;
}

bool IsTextType(const QMimeType& mime)
{
    // Mail messages are text to the type system, not to the text reader.
    if (mime.inherits(QStringLiteral("message/rfc822")))
        return false;
    // Office documents are zip containers: the preview provider reads them.
    if (PreviewProvider::ReadsOfficeDocument(mime))
        return false;
    // inherits also follows a type's parents, so types filed under text/plain, such as scripts and
    // source code, count as text. That is why the exceptions above must be tested before this
    // loop.
    for (const char* type : {"text/plain", "text/rtf", "application/rtf", "text/html", "application/msword"})
        if (mime.inherits(QLatin1String(type)))
            return true;
    return false;
}

bool IsWordType(const QMimeType& mime)
{
    return mime.inherits(QStringLiteral("application/msword")) ||
           mime.inherits(QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
}

} // namespace

// What the controller and a worker of a large text share: the worker hands
// over what it made only while its owner still wants it.
struct PreviewController::TextLoad {
    // Guards owner against the worker's reads. The main thread writes owner when it cancels, and a
    // worker may be asking at that moment.
    std::mutex mutex;
    // Set before the worker starts and cleared by Cancel. It is not set again: each new load or
    // search gets a TextLoad of its own, so an old worker cannot be revived by a newer request.
    PreviewController* owner = nullptr;

    // The answer can be out of date as soon as the lock is released. It is good for giving up long
    // work early; delivering needs HandOver, which checks again.
    bool Wanted()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return owner != nullptr;
    }
    // Runs work on the owner's thread, if it is still wanted then; false
    // when it is no longer wanted now.
    template <typename Work> bool HandOver(const std::shared_ptr<TextLoad>& self, Work work)
    {
        // Held while the call is posted, not just while owner is tested. Cancel has to wait for
        // it, and the controller cancels before it is destroyed, so owner cannot disappear between
        // the test and invokeMethod.
        std::lock_guard<std::mutex> lock(mutex);
        if (!owner)
            return false;
        // Queued, so work runs in a later turn of the owner's event loop, and several hand-overs
        // arrive in the order they were made. The captured self keeps this object alive until
        // then, even if the worker has ended.
        QMetaObject::invokeMethod(
            owner, [self, work = std::move(work)]() mutable {
                // The load may have been cancelled after the call was posted. No lock is needed to
                // look: this runs on the thread that also calls Cancel.
                if (self->owner)
                    work(self->owner);
            },
            Qt::QueuedConnection);
        return true;
    }
    // Does not wait for the worker to end. The worker keeps its own reference, sees the null owner
    // at its next Wanted or HandOver, and returns.
    void Cancel()
    {
        std::lock_guard<std::mutex> lock(mutex);
        owner = nullptr;
    }
};

// Shown when a result's content came back empty, without metadata, and no thumbnail could be made
// of its file either.
QString PreviewController::NoPreviewText()
{
    return Text("No preview available for this file type");
}

QString PreviewController::MovedText()
{
    return Text("This file has been moved, renamed, deleted, or is not mounted");
}

// Used for an existing file that cannot be opened; one that does not exist gets MovedText.
QString PreviewController::NoReadAccessText()
{
    return Text("You do not have read access to this file");
}

QString PreviewController::DamagedText()
{
    return Text("This document could not be read");
}

// The answer to several cases: the request could not be made, it ended without a reply and without
// a more exact reason, or the search tab went away while the text was awaited.
QString PreviewController::TextNotSentText()
{
    return Text("The text of this document could not be obtained from its index");
}

QString PreviewController::OutOfDateText()
{
    return Text("This result is out of date: its index was rebuilt since the search. Search again to preview it.");
}

QString PreviewController::IndexBeingRebuiltText()
{
    return Text("The index of this result is being rebuilt. Search again to preview it once the rebuild has ended.");
}

PreviewController::PreviewController(PreviewSearchTab* tab, UserDefaults* defaults, QObject* parent)
    : QObject(parent), mSearchTab(tab), mDefaults(defaults)
{
    // Asks for the keys held at this moment, not those of the last event handled. It is a
    // replaceable function, and UpdatePreviewWithContents allows for its being empty.
    mOptionKeyDown = [] { return (QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier) != 0; };
    MapLargeBlocks();
    if (mSearchTab)
        mSearchTab->RegisterContentReceiver(this);
    // A single shot of zero length runs one step in the next turn of the event loop. Each step
    // starts its timer again if work is left, so input and drawing get their turn between steps,
    // and stopping the timer is enough to end the chain.
    for (QTimer* timer : {&mRichTimer, &mPDFTimer, &mWebTimer}) {
        timer->setSingleShot(true);
        timer->setInterval(0);
    }
    connect(&mRichTimer, &QTimer::timeout, this, &PreviewController::HighlightNextFoundWordsInRichText);
    connect(&mPDFTimer, &QTimer::timeout, this, &PreviewController::HighlightFoundWordsInNextPDFPage);
    connect(&mWebTimer, &QTimer::timeout, this, &PreviewController::HighlightFoundWordsInNextWebBlock);
    mRichTimer.setObjectName("richTextSteps");
    mPDFTimer.setObjectName("pdfSteps");
    mWebTimer.setObjectName("webSteps");
    // Must come before the first update, which already works on the container and the views.
    BuildPanes();
    // With neither content nor a row this only brings the state to its empty start: no pane is
    // installed and the progress is off.
    UpdatePreviewWithContents(nullptr, -1);
}

// Close may have been called already: it then finds the container, the search tab and the loads
// gone and does nothing more.
PreviewController::~PreviewController()
{
    Close();
}

// Makes all views once, hidden, as children of a container that has no parent yet; a host may give
// it one, and Close looks at that to decide how to delete it. Only the view that
// InstallPreviewView picks is put into the layout.
void PreviewController::BuildPanes()
{
    mContainer = new QWidget;
    mContainer->setObjectName(QStringLiteral("PreviewContainer"));
    mContainer->resize(kContainerWidth, kContainerHeight);
    auto* layout = new QVBoxLayout(mContainer);
    layout->setContentsMargins(0, 0, 0, 0);

    mTextView = new MoreTextView(mDefaults, mContainer);
    mTextView->setObjectName(QStringLiteral("mTextView"));
    mTextView->hide();
    // Scrolled or resized: the hits come into sight are marked, once the
    // view has settled in this turn of the event loop.
    mShownHitsTimer.setSingleShot(true);
    // Starting a running timer again only restarts it, so many scroll signals in one turn lead to
    // a single pass.
    mShownHitsTimer.setInterval(0);
    mShownHitsTimer.setObjectName("shownHits");
    connect(&mShownHitsTimer, &QTimer::timeout, this, &PreviewController::HighlightShownRichTextHits);
    connect(mTextView->verticalScrollBar(), &QScrollBar::valueChanged, &mShownHitsTimer,
            qOverload<>(&QTimer::start));
    // The range changes when the text is laid out anew or the view is resized. Other text can then
    // be in sight although the scroll value is the same, and no valueChanged would come.
    connect(mTextView->verticalScrollBar(), &QScrollBar::rangeChanged, &mShownHitsTimer,
            qOverload<>(&QTimer::start));
    mLargeTextView = new MoreLargeTextView(mDefaults, mContainer);
    mLargeTextView->setObjectName(QStringLiteral("mLargeTextView"));
    mLargeTextView->hide();
    mImageView = new MoreImageView(mContainer);
    mImageView->setObjectName(QStringLiteral("mImageView"));
    mImageView->setAlignment(Qt::AlignCenter);
    mImageView->hide();
    connect(mImageView, &MoreImageView::doubleClicked, this, &PreviewController::OpenImage);
    mMovieView = new MoreMovieView(mContainer);
    mMovieView->setObjectName(QStringLiteral("mMovieView"));
    mMovieView->hide();
    mErrorField = new QLabel(mContainer);
    mErrorField->setObjectName(QStringLiteral("mErrorField"));
    mErrorField->setAlignment(Qt::AlignCenter);
    mErrorField->setWordWrap(true);
    mErrorField->hide();
    mWaitingPreview = new QWidget(mContainer);
    mWaitingPreview->setObjectName(QStringLiteral("mWaitingPreview"));
    auto* waiting = new QVBoxLayout(mWaitingPreview);
    mWaitingProgress = new QProgressBar(mWaitingPreview);
    mWaitingProgress->setObjectName(QStringLiteral("mWaitingProgress"));
    mWaitingProgress->setRange(0, 1);
    mWaitingProgress->setTextVisible(false);
    mWaitingProgress->setMaximumWidth(120);
    waiting->addStretch();
    waiting->addWidget(mWaitingProgress, 0, Qt::AlignCenter);
    waiting->addStretch();
    mWaitingPreview->hide();
    NewWebView();
    mPDFView = new MorePDFView(mDefaults, mContainer);
    mPDFView->setObjectName(QStringLiteral("mPDFView"));
    mPDFView->hide();
}

// A web preview that ends takes its view with it, so a page still loading there can no longer
// report to the controller. Resolver and signal belong to the view and must be set again on each
// new one. On the first call, from BuildPanes, there is nothing to delete.
void PreviewController::NewWebView()
{
    delete mHTMLView;
    mHTMLView = new MoreWebView(mContainer);
    mHTMLView->setObjectName(QStringLiteral("mHTMLView"));
    mHTMLView->hide();
    mHTMLView->mResourceResolver = [this](const QUrl& url) { return ResolveAttachment(url); };
    connect(mHTMLView, &MoreWebView::pageLoaded, this, &PreviewController::WebPageLoaded);
}

// Only adds a pane: the one before must have been removed and hidden by UpdatePreviewInit, or both
// would stand in the layout. target is what PrintDocument goes by, and is null for a message.
void PreviewController::InstallPreviewView(QWidget* pane, QWidget* target, Pane kind)
{
    mCurrentPreview = pane;
    mTarget = target;
    mCurrentPane = kind;
    mContainer->layout()->addWidget(pane);
    pane->show();
}

// Between two steps nothing runs, but a timer is active, a load or search is held, or the page is
// loading. The work has ended only when none of these is true, so a new kind of step has to be
// added here as well.
bool PreviewController::HighlightingDone() const
{
    // A page still being parsed is highlighted once it is there.
    const bool pageLoading = mCurrentPane == Pane::kWeb && mHTMLView && mHTMLView->PageLoading();
    return !mTextLoad && !mHitSearch && !pageLoading && !mRichTimer.isActive() && !mPDFTimer.isActive() && !mWebTimer.isActive();
}

void PreviewController::AnimateProgress(bool on)
{
    if (mOccurrences)
        mOccurrences->AnimateProgress(on);
}

// Stops the steps of all kinds, whichever pane is shown, and lets go of the hits found. The
// progress shown is left as it is; the caller goes on to start or end it.
void PreviewController::CancelSteps()
{
    mRichTimer.stop();
    mPDFTimer.stop();
    mWebTimer.stop();
    // The hits of the text that leaves are not marked in the next one.
    mShownHitsTimer.stop();
    // New vectors: assigning {} would keep the old ones' room.
    mRichTextFoundWords = std::vector<Hit>();
    mRichTextHitMarked = std::vector<bool>();
    // The worker holds a reference of its own, so reset alone would not stop it; Cancel makes its
    // next hand-over fail and silences those already queued.
    if (mHitSearch)
        mHitSearch->Cancel();
    mHitSearch.reset();
}

// Ends whatever is shown and brings the state to empty. It turns the progress on, so each caller
// has to see to it that it goes off again, directly or through the last highlighting step.
// mRequestMatchContentPath is left alone, since UpdatePreviewWithContents still needs it
// afterwards for a thumbnail.
void PreviewController::UpdatePreviewInit()
{
    mDontGoToFirstOccurrence = false;
    mGoToDisplayPosition = -1;
    mDisplayAsTextOnly = false;
    mTextOnlyToggleable = false;
    // A reply to an earlier request must not replace what is shown next.
    mRequestMatchContentTag = 0;
    CancelTextLoad();
    CancelSteps();
    AnimateProgress(true);
    if (mCurrentPreview) {
        // The web view is replaced, not hidden, so it leaves the layout before NewWebView deletes
        // it.
        if (mCurrentPane == Pane::kWeb) {
            mContainer->layout()->removeWidget(mHTMLView);
            NewWebView();
        } else {
            // A range of 0 to 0 makes the bar run as a busy sign; a real range stops it while the
            // pane is hidden.
            if (mCurrentPane == Pane::kWaiting)
                mWaitingProgress->setRange(0, 1);
            mContainer->layout()->removeWidget(mCurrentPreview);
            mCurrentPreview->hide();
            // The leaving text is never laid out again, and its memory goes.
            if (mCurrentPreview == mLargeTextView) {
                mLargeTextView->Clear();
            } else if (mCurrentPane == Pane::kText) {
                mTextView->StartFreshDocument();
                // The fresh document carries no highlighting, so the next search must not begin
                // with an undo.
                mTextViewHighlightingStarted = false;
            }
        }
    }
    mCurrentPreview = nullptr;
    mTarget = nullptr;
    mCurrentPane = Pane::kNone;
    // The view and the outline both point into the document. They are told to let go first, and
    // only then is it destroyed.
    if (mPDFDoc) {
        // The pages drawn and the document go with the preview they served.
        mPDFView->SetDocument(nullptr);
        if (mOccurrences)
            mOccurrences->SetTOCRoot(nullptr);
        mPDFDoc.reset();
    }
    if (mOccurrences)
        mOccurrences->ClearOccurrencesList();
    mFoundWordsPosition = std::deque<WordPos>();
    mCurrentFoundWord = 0;
    // Callers that want the path or URL set them after this call, and those that pass one of these
    // members on must copy it first, as ToggleTextOnly does.
    mFilePath.clear();
    mURL.clear();
}

// Expects UpdatePreviewInit to have run. The message has no target, so printing does nothing while
// it is shown.
void PreviewController::ShowError(const QString& text)
{
    mErrorField->setText(text);
    InstallPreviewView(mErrorField, nullptr, Pane::kError);
}

QString PreviewController::ErrorText() const
{
    return mCurrentPane == Pane::kError ? mErrorField->text() : QString();
}

void PreviewController::ShowWaiting()
{
    InstallPreviewView(mWaitingPreview, mWaitingProgress, Pane::kWaiting);
    mWaitingProgress->setRange(0, 0);
}

void PreviewController::ShowImage(const QImage& image)
{
    mImageView->setPixmap(QPixmap::fromImage(image));
    InstallPreviewView(mImageView, mImageView, Pane::kImage);
}

void PreviewController::ShowMovie(const QUrl& source)
{
    mMovieView->SetSource(source);
    InstallPreviewView(mMovieView, mMovieView, Pane::kMovie);
}

// Content and rows.

void PreviewController::UpdatePreviewWithContents(const MatchContent* content, int row)
{
    // Has three uses: content shows a text already at hand, a row of at least 0 shows a result of
    // the search, and neither just empties the preview.
    UpdatePreviewInit();
    if (content) {
        const bool withMetadata = !content->title.isEmpty() || !content->people.isEmpty() ||
                                  !content->keywords.isEmpty() || !content->otherMetadata.isEmpty() ||
                                  !content->tags.isEmpty();
        // Returns with the progress still on: the highlighting started by ShowTextContent turns it
        // off when its last step ends.
        if (!content->content.isEmpty() || withMetadata) {
            ShowTextContent(*content, withMetadata);
            return;
        }
        QImage thumbnail;
        if (!mRequestMatchContentPath.isEmpty())
            thumbnail = ImageWithPreviewOfFileAtPath(mRequestMatchContentPath, mContainer->size(), false);
        if (!thumbnail.isNull())
            ShowImage(thumbnail);
        else
            ShowError(NoPreviewText());
    } else if (row >= 0 && mSearchTab) {
        WBSearchRef search = mSearchTab->GetSearchRef();
        const char* path = nullptr;
        const char* title = nullptr;
        const char* displayName = nullptr;
        const char* author = nullptr;
        WBSourceRef source = nullptr;
        if (search && WBGetMatchInfos(search, row, true, nullptr, &path, &title, &displayName, &author, nullptr,
                                      nullptr, nullptr, &source, nullptr, nullptr, nullptr, nullptr)) {
            const QString itemPath = QString::fromUtf8(path ? path : "");
            DisplayNames names;
            // The entry is made here, under the name the search shows. mDisableAddBookmark then
            // keeps UpdatePreviewWithFile from adding a second one for the same document under its
            // bare file name.
            AddHistoryEntry(itemPath, names.DisplayNameForPath(path, title, displayName, author), true);
            mDisableAddBookmark = true;
            WBSourceInfos infos{};
            if (source)
                WBGetSourceInfos(source, &infos);
            // With the Option (Alt) key held, the file is passed over and the index's own text is
            // asked for, together with its metadata.
            const bool option = mOptionKeyDown && mOptionKeyDown();
            // False means that no preview could be made of the file's kind; the text in the index
            // is then the next choice. A missing or unreadable file counts as shown, with its
            // message, and the index is not asked.
            if (infos.mounted && !option && !itemPath.isEmpty() && UpdatePreviewWithFile(itemPath, -1)) {
                mDisableAddBookmark = false;
                return;
            }
            // These are set after the attempt with the file, because that attempt runs
            // UpdatePreviewInit, which would reset the tag.
            mRequestMatchContentPath = itemPath;
            mRequestMatchContentTag = WBRequestMatchContent(search, row);
            mRequestMatchContentWithMetadata = option;
            // Not asked (the index is not connected): no text will come.
            if (mRequestMatchContentTag == 0)
                ShowError(TextNotSentText());
            else
                ShowWaiting();
            mDisableAddBookmark = false;
        }
    }
    // Also reached while a text is awaited: the waiting pane has a busy bar of its own.
    AnimateProgress(false);
}

void PreviewController::ReceivedContent(const MatchContent& content, int32_t tag)
{
    // A reply counts only for the latest request. UpdatePreviewInit sets the tag to 0, so a reply
    // that arrives after something else was shown is dropped here.
    if (tag == 0 || tag != mRequestMatchContentTag)
        return;
    MatchContent shown = content;
    // Keeps the text alone. Without this a reply with a title or tags would be shown with metadata
    // lines nobody asked for.
    if (!mRequestMatchContentWithMetadata)
        shown = MatchContent{content.content, {}, {}, {}, {}, {}};
    UpdatePreviewWithContents(&shown, -1);
}

void PreviewController::CheckAwaitedContent()
{
    // Does nothing unless a text is awaited. If the search no longer waits for it and the tag is
    // still set, no reply came, and the waiting pane gives way to a message.
    if (mRequestMatchContentTag == 0 || !mSearchTab)
        return;
    const WBSearchRef search = mSearchTab->GetSearchRef();
    if (search && WBIsMatchContentAwaited(search, mRequestMatchContentTag))
        return;
    // Both questions need the tag, so they are put before UpdatePreviewInit clears it. Out of date
    // wins if both are true, and without a search the general message is shown.
    const bool outOfDate = search && WBIsMatchContentOutOfDate(search, mRequestMatchContentTag);
    const bool rebuilding =
        search && WBGetMatchContentError(search, mRequestMatchContentTag) == kWBSearchErrorIndexRebuilding;
    UpdatePreviewInit();
    ShowError(outOfDate ? OutOfDateText() : rebuilding ? IndexBeingRebuiltText() : TextNotSentText());
    AnimateProgress(false);
}

void PreviewController::ShowTextContent(const MatchContent& content, bool withMetadata)
{
    // A large text without metadata goes to the large-text pane as it is.
    if (!withMetadata && content.content.size() >= kLargeContentCharacters) {
        ShowLargeText(content.content);
        return;
    }
    InstallPreviewView(mTextView, mTextView, Pane::kText);
    // Wrapping can shift positions against content.content. That does no harm to the hits, since
    // the search reads its text back from the document.
    const QString body = WrapLongLines(content.content, kContentLineLimit);
    if (!withMetadata) {
        mTextView->SetPlainText(body);
    } else {
        // Puts the view into formatted mode with an empty document; the lines are then inserted
        // through a cursor with formats of their own.
        mTextView->SetRichText(QString());
        QTextDocument* document = mTextView->document();
        document->setDefaultFont(mTextView->PlainTextFont());
        QTextCursor cursor(document);
        QTextCharFormat plain;
        plain.setFont(mTextView->PlainTextFont());
        QTextCharFormat bold = plain;
        bold.setFontWeight(QFont::Bold);
        const QColor background = QColor::fromHsvF(7.0f / 12, 0.1f, 0.95f);
        bold.setBackground(background);
        QTextCharFormat value = plain;
        value.setBackground(background);
        const std::pair<const char*, QString> lines[] = {{"Title: ", content.title},
                                                         {"People: ", content.people},
                                                         {"Keywords: ", content.keywords},
                                                         {"Other Metadata: ", content.otherMetadata},
                                                         {"Tags: ", content.tags}};
        for (const auto& [label, text] : lines) {
            QString shown = text;
            // A field with two values is shown as "one / two". Empty fields are skipped below,
            // label included.
            shown.replace(kMetadataSeparator, QStringLiteral(" / "));
            if (shown.isEmpty())
                continue;
            cursor.insertText(Text(label), bold);
            cursor.insertText(shown + QLatin1Char('\n'), value);
        }
        QTextCharFormat half = plain;
        // Makes a low blank line between the coloured metadata and the body. A font sized in
        // pixels reports -1 points, and half of that would be no valid size: 12 gives 6, -1 gives
        // 1.
        half.setFontPointSize(std::max(1.0, mTextView->PlainTextFont().pointSizeF() / 2));
        half.setBackground(Qt::white);
        cursor.insertText(QStringLiteral("\n"), half);
        cursor.insertText(body, plain);
        // Highlighting is taken back with undo. Were the insertions still on the stack, an undo
        // could remove the text itself.
        document->clearUndoRedoStacks();
    }
    mTextView->verticalScrollBar()->setValue(0);
    mTextViewHighlightingStarted = false;
    mTextViewHighlightingFinished = false;
    HighlightWordsInRichText();
}

void PreviewController::ShowPlainText(const QString& text)
{
    MatchContent content;
    content.content = text;
    ShowTextContent(content, false);
}

void PreviewController::AddHistoryEntry(const QString& path, const QString& name, bool fromSearch)
{
    if (!mSearchTab || !mSearchTab->Center())
        return;
    auto* bookmark = new WBBookmark;
    // Comes before the assignments below, so the kind, name, path and position set there win over
    // whatever the search filled in.
    if (fromSearch && mSearchTab->GetSearchRef())
        WBSetBookmarkFromSearch(mSearchTab->GetSearchRef(), nullptr, bookmark);
    bookmark->kind = kBookmarkDocument;
    bookmark->fileName = path.toStdString();
    bookmark->name = name.toStdString();
    bookmark->position = -1;
    WBAddDocumentBookmark(mSearchTab->Center(), kBookmarkHistory, bookmark, true);
}

// Local files.

bool PreviewController::UpdatePreviewWithFile(const QString& path, int displayPosition)
{
    UpdatePreviewInit();
    // Set after UpdatePreviewInit, which resets both. A position of 0 or more means a place to
    // return to, so the first hit must not scroll the view away from it; -1 lets the first hit do
    // so.
    mDontGoToFirstOccurrence = displayPosition >= 0;
    mGoToDisplayPosition = displayPosition;
    // ShowFileByKind clears this when something that runs on, such as a page load or highlighting
    // steps, will end the progress itself.
    bool stopProgress = true;
    bool result = true;
    QFile file(path);
    // Opened only to learn whether it can be read. result stays true on failure, because the
    // message is the preview.
    if (!file.open(QIODevice::ReadOnly)) {
        ShowError(QFileInfo::exists(path) ? NoReadAccessText() : MovedText());
    } else {
        file.close();
        if (!mDisableAddBookmark)
            AddHistoryEntry(path, QFileInfo(path).fileName(), false);
        result = ShowFileByKind(path, stopProgress);
        // Works at once for panes already filled. A web page is not there yet and a large text is
        // still being read; WebPageLoaded and ReceivedLargeText go to the position again. Position
        // 0 needs no scrolling.
        if (result && displayPosition > 0)
            GoToPosition(displayPosition);
    }
    if (stopProgress)
        AnimateProgress(false);
    if (result)
        mFilePath = path;
    // Only previews that have a formatted side can be switched to text: PDF, web pages and
    // formatted text.
    mTextOnlyToggleable = mCurrentPane == Pane::kPDF || mCurrentPane == Pane::kWeb ||
                          (mCurrentPreview == mTextView && !mTextView->DisplaysPlainText());
    return result;
}

bool PreviewController::ShowFileByKind(const QString& path, bool& stopProgress)
{
    // The order of the tests matters, since one file can pass several: PDF, web, picture, film or
    // sound, then Quick Look for what is not text, and text last. False comes only from
    // ShowQuickLook, when it can make no preview.
    const QFileInfo info(path);
    const QString extension = info.suffix().toLower();
    const QMimeType mime = QMimeDatabase().mimeTypeForFile(path);
    const bool knownType = !mime.isDefault();
    if (extension == QLatin1String("pdf") || mime.inherits(QStringLiteral("application/pdf"))) {
        if (DisplayPDF(path, QByteArray()))
            stopProgress = false;
        return true;
    }
    static const QStringList kWebExtensions = {"html", "htm", "shtml", "xhtml", "webarchive", "webloc", "fileloc"};
    // Must come before the text tests, which would take HTML as well and show its source. The
    // progress is ended by the highlighting that WebPageLoaded starts.
    if (kWebExtensions.contains(extension) || mime.inherits(QStringLiteral("text/html"))) {
        InstallPreviewView(mHTMLView, mHTMLView, Pane::kWeb);
        stopProgress = false;
        if (extension == QLatin1String("webloc") || extension == QLatin1String("fileloc")) {
            // The location is shown as a link: nothing is fetched or opened
            // unless the user follows it.
            QString location;
            for (const ClippingFlavour& flavour : ReadClippingFlavours(ReadResourceFork(path.toStdString())))
                if (flavour.type == "url ") {
                    location = QString::fromLatin1(flavour.data.data(), static_cast<qsizetype>(flavour.data.size()));
                    break;
                }
            // Escapes quotes too, so the location can stand inside the href attribute as well as
            // in the link's text.
            const QString escaped = location.toHtmlEscaped();
            mHTMLView->LoadHTML(QStringLiteral("<p><a href=\"%1\">%1</a></p>").arg(escaped), QUrl());
        } else {
            mHTMLView->LoadURL(QUrl::fromLocalFile(path));
        }
        mHTMLView->verticalScrollBar()->setValue(0);
        return true;
    }
    const QByteArray imageFormat = QImageReader::imageFormat(path);
    if (!imageFormat.isEmpty() && !mime.inherits(QStringLiteral("application/pdf"))) {
        QImageReader reader(path);
        const QImage image = reader.read();
        // A known format is no promise that the picture can be read; if it cannot, the file goes
        // on to the tests below.
        if (!image.isNull()) {
            ShowImage(image);
            return true;
        }
    }
    // Movies and sounds (playlists and subtitles filed there are text).
    const bool movie = (mime.name().startsWith(QLatin1String("video/")) ||
                        mime.name().startsWith(QLatin1String("audio/"))) &&
                       !IsTextType(mime);
    if (movie) {
        ShowMovie(QUrl::fromLocalFile(path));
        return true;
    }
    // These are let through by their extension, because the type system may not know them as text.
    const bool clippingType = extension == QLatin1String("textclipping") || extension == QLatin1String("utf8") ||
                              extension == QLatin1String("utxt");
    if ((!knownType || !IsTextType(mime)) && !clippingType)
        return ShowQuickLook(path, stopProgress);
    // A Word file is shown formatted if a preview can be made, otherwise its text is read like
    // that of other text files.
    if (IsWordType(mime) && ShowQuickLook(path, stopProgress))
        return true;
    ShowTextFile(path);
    stopProgress = false;
    return true;
}

void PreviewController::ShowTextFile(const QString& path)
{
    const QString extension = QFileInfo(path).suffix().toLower();
    QString text;
    QByteArray rtf;  // shown as formatted text when set
    if (extension == QLatin1String("textclipping")) {
        std::string data;
        std::string rich;
        std::string plain;
        bool haveText = false, haveRich = false;
        // The first Unicode flavour wins over everything. Without one the first "RTF " is used,
        // and only without that "TEXT", read as Mac Roman, the last such flavour counting. The
        // order in the file does not matter between these three kinds.
        for (const ClippingFlavour& flavour : ReadClippingFlavours(ReadResourceFork(path.toStdString()))) {
            if (!haveText && flavour.type == "utf8") {
                text = QString::fromUtf8(flavour.data.data(), static_cast<qsizetype>(flavour.data.size()));
                haveText = true;
            } else if (!haveText && (flavour.type == "ut16" || flavour.type == "utxt")) {
                text = DecodeClippingUTF16(flavour.data);
                haveText = true;
            } else if (!haveRich && flavour.type == "RTF ") {
                rich = flavour.data;
                haveRich = true;
            } else if (flavour.type == "TEXT") {
                plain = flavour.data;
            }
        }
        if (!haveText && haveRich) {
            rtf = QByteArray::fromStdString(rich);
        } else if (!haveText) {
            text = DecodeMacRoman(plain);
        }
    } else if (QFileInfo(path).size() >= kSteppedTextBytes) {
        // From 1 MB on, a worker reads the file into the large-text pane. Smaller files are read
        // here on the main thread and searched in steps.
        LoadTextFileInSteps(path);
        return;
    } else {
        QFile file(path);
        QByteArray bytes;
        if (file.open(QIODevice::ReadOnly))
            bytes = file.readAll();
        if (RtfReader::LooksLikeRtf(bytes.constData(), static_cast<size_t>(bytes.size())))
            rtf = bytes;
        else
            text = TextOfFileBytes(bytes);
    }
    InstallPreviewView(mTextView, mTextView, Pane::kText);
    // Null, not empty, is the sign that no RTF was found.
    if (rtf.isNull()) {
        mTextView->SetPlainText(text);
    } else {
        mTextView->SetRichText(QString());
        QTextCursor cursor(mTextView->document());
        InsertRtfText(rtf, cursor);
        mTextView->document()->clearUndoRedoStacks();
        // The view's own cursor was carried along by the insertion.
        mTextView->setTextCursor(QTextCursor(mTextView->document()));
    }
    mTextView->verticalScrollBar()->setValue(0);
    mTextViewHighlightingStarted = false;
    mTextViewHighlightingFinished = false;
    HighlightWordsInRichText();
}

bool PreviewController::DeliverLargeText(const std::shared_ptr<TextLoad>& load, QString text, bool whole)
{
    // Runs on the worker: the table of rows takes a pass over the whole text, and made here it
    // costs the main thread nothing. Text and table are then moved along, not copied. False tells
    // the worker to stop.
    LargeTextLines lines = LargeTextLinesOf(text);
    return load->HandOver(load, [load, text = std::move(text), lines = std::move(lines),
                                 whole](PreviewController* owner) mutable {
        owner->ReceivedLargeText(load, std::move(text), std::move(lines), whole);
    });
}

// Main thread only. Installs and empties the pane and makes the new load the current one;
// ReceivedLargeText accepts deliveries from that load alone.
std::shared_ptr<PreviewController::TextLoad> PreviewController::StartLargeText()
{
    InstallPreviewView(mLargeTextView, mLargeTextView, Pane::kText);
    mLargeTextView->Clear();
    mTextViewHighlightingFinished = false;
    auto load = std::make_shared<TextLoad>();
    load->owner = this;
    mTextLoad = load;
    return load;
}

void PreviewController::ShowLargeText(QString text)
{
    // The captures are evaluated here, on the main thread, as the lambda is made: StartLargeText
    // has installed the pane and set the owner before the worker begins. Only the body runs on the
    // worker.
    QThreadPool::globalInstance()->start(
        [load = StartLargeText(), text = std::move(text)] { DeliverLargeText(load, text, true); });
}

void PreviewController::LoadTextFileInSteps(const QString& path)
{
    QThreadPool::globalInstance()->start([load = StartLargeText(), path] {
        const auto deliver = [&load](QString text, bool whole) {
            return DeliverLargeText(load, std::move(text), whole);
        };
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            // An empty whole text is still delivered. Without it mTextLoad would stay set, and the
            // progress would run on.
            deliver(QString(), true);
            return;
        }
        // peek leaves the file at its start, so the reads below begin at byte 0.
        const QByteArray bytes = file.peek(kTextHeadBytes);
        const qint64 shown = std::min(file.size(), kMaxLargeTextBytes);
        // A file cut to what is shown ends with a line saying so.
        const auto noteOfCut = [&file, shown] {
            // For a file of 600 MB shown is 512 MB, and the line says "the first 512 MB of this
            // file of 600 MB". An uncut file gets nothing.
            return shown == file.size()
                       ? QString()
                       : QStringLiteral("\n\n[The preview shows the first %1 MB of this file of %2 MB.]\n")
                             .arg(shown / (1024 * 1024))
                             .arg(file.size() / (1024 * 1024));
        };
        // RTF is read and converted in one go, with no head shown first, since a piece cut from
        // its markup is not a complete document.
        if (RtfReader::LooksLikeRtf(bytes.constData(), static_cast<size_t>(bytes.size()))) {
            deliver(TextOfFileBytes(file.read(shown)) + noteOfCut(), true);
            return;
        }
        // The first screen: the head of the file up to a line end (not for
        // UTF-16, which a cut would spoil).
        const bool wide = bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF");
        // Cutting after the last line end keeps the head from ending inside a line or a character
        // of several bytes: with that line end at byte 65499, 65500 bytes are shown. A head
        // without a line end is skipped, and the pane waits for the whole text.
        const qsizetype lineEnd = bytes.lastIndexOf('\n');
        if (!wide && lineEnd > 0 && !deliver(DecodeFileText(bytes.left(lineEnd + 1)), false))
            return;
        // Then the whole text, decoded a chunk of the file at a time: the
        // file is never held whole beside it.
        const auto read = [&file](size_t offset, unsigned char* buffer, size_t count) -> size_t {
            // Seeks only if the decoder jumps; reading on from the last place needs no seek. An
            // error and the end of the file both give 0 bytes.
            if (file.pos() != static_cast<qint64>(offset) && !file.seek(static_cast<qint64>(offset)))
                return 0;
            const qint64 got = file.read(reinterpret_cast<char*>(buffer), static_cast<qint64>(count));
            return got > 0 ? static_cast<size_t>(got) : 0;
        };
        QString whole;
        bool wanted = true;
        DecodePlainTextInPieces(read, static_cast<size_t>(shown), false, [&](ustring& piece) {
            whole.append(reinterpret_cast<const QChar*>(piece.data()), static_cast<qsizetype>(piece.size()));
            // Returning false ends the decoding, so an unwanted load stops after the piece in
            // hand. The answer is kept in wanted, so that a text broken off is not delivered as
            // whole.
            return (wanted = load->Wanted());
        });
        if (wanted) {
            whole.append(noteOfCut());
            deliver(std::move(whole), true);
        }
    });
}

void PreviewController::ReceivedLargeText(const std::shared_ptr<TextLoad>& load, QString text,
                                          LargeTextLines lines, bool whole)
{
    // The user may have moved on while the call was queued; only the current load may fill the
    // pane.
    if (load != mTextLoad || mCurrentPreview != mLargeTextView)
        return;
    mLargeTextView->SetText(std::move(text), std::move(lines));
    // The head is shown but not searched. Its hits would be found again, and listed twice, with
    // the whole text.
    if (!whole)
        return;
    // Reset before the search, because StartSearching leaves the hits alone as long as a load is
    // set, and HighlightingDone would report unfinished work.
    mTextLoad.reset();
    if (mGoToDisplayPosition > 0)
        mLargeTextView->ScrollToPosition(mGoToDisplayPosition, 0);
    FindLargeTextHits();
}

void PreviewController::FindLargeTextHits()
{
    // The search has a TextLoad of its own, apart from the file's, so CancelSteps can end it
    // without touching the load of the text. An earlier search must have been cancelled before
    // this is called.
    auto search = std::make_shared<TextLoad>();
    search->owner = this;
    mHitSearch = search;
    mLargeTextView->ClearHits();
    mTextViewHighlightingFinished = false;
    AnimateProgress(true);
    // The worker gets its own finder and text. The main thread may change the search terms or
    // empty the view meanwhile; the copied QString shares its characters until one side changes
    // them.
    QThreadPool::globalInstance()->start([search, finder = mFinder, text = mLargeTextView->Text()] {
        qsizetype from = 0;
        // The body runs at least once, so an empty text still hands over a last, empty batch, and
        // that is what ends the progress.
        do {
            qsizetype to = 0;
            std::vector<Hit> hits = FindHitsInChunk(finder, text, from, kLargeTextFindChunk, to);
            from = to;
            std::vector<Snippet> snippets;
            snippets.reserve(hits.size());
            for (const Hit& hit : hits)
                snippets.push_back(WordsAround(text, hit.start, hit.length, hit.term % kHighlightColorCount));
            const bool last = from >= text.size();
            // A chunk without hits is not worth a call to the main thread; the worker only asks
            // whether to go on. The last chunk is handed over in any case, since it closes the
            // search.
            if (hits.empty() && !last) {
                if (!search->Wanted())
                    return;
                continue;
            }
            if (!search->HandOver(search, [search, hits = std::move(hits), snippets = std::move(snippets),
                                           last](PreviewController* owner) {
                    if (owner->mHitSearch == search)
                        owner->ReceivedLargeTextHits(hits, snippets, last);
                }))
                return;
        } while (from < text.size());
    });
}

void PreviewController::ReceivedLargeTextHits(const std::vector<Hit>& hits, const std::vector<Snippet>& snippets,
                                              bool last)
{
    if (mCurrentPreview != mLargeTextView)
        return;
    // Taken before the new hits are added: the view jumps to the first hit once, with the first
    // batch that has one, and later batches leave it where the user has scrolled.
    const bool first = mFoundWordsPosition.empty();
    mLargeTextView->AddHits(hits);
    for (size_t k = 0; k < hits.size(); ++k) {
        mFoundWordsPosition.push_back({0, QPointF(), hits[k].start, hits[k].length});
        if (mOccurrences)
            mOccurrences->AddOccurrence(snippets[k], 0, QPointF());
    }
    if (first && !hits.empty() && !mDontGoToFirstOccurrence)
        GoToOccurrence(0);
    else if (mOccurrences)
        mOccurrences->UpdateOccurrencesWidgets(-1);
    if (!last)
        return;
    // Reset before the signal, so that HighlightingDone is already true for whoever listens.
    mHitSearch.reset();
    AnimateProgress(false);
    mTextViewHighlightingFinished = true;
    emit highlightingFinished();
}

void PreviewController::CancelTextLoad()
{
    if (mTextLoad)
        mTextLoad->Cancel();
    mTextLoad.reset();
}

bool PreviewController::UpdatePreviewWithURL(const QUrl& url)
{
    UpdatePreviewInit();
    InstallPreviewView(mHTMLView, mHTMLView, Pane::kWeb);
    // Returns before the page is there. WebPageLoaded finds the hits, and the last step of that
    // search ends the progress.
    mHTMLView->LoadURL(url);
    mHTMLView->verticalScrollBar()->setValue(0);
    mURL = url;
    mTextOnlyToggleable = true;
    return true;
}

bool PreviewController::DisplayPDF(const QString& path, const QByteArray& data)
{
    mPDFDoc = std::make_unique<QPdfDocument>();
    QPdfDocument::Error error = QPdfDocument::Error::None;
    if (!path.isEmpty()) {
        error = mPDFDoc->load(path);
    } else {
        // A child of the document: the device must live as long as the document reads from it, and
        // it goes when the document does.
        auto* buffer = new QBuffer(mPDFDoc.get());
        buffer->setData(data);
        buffer->open(QIODevice::ReadOnly);
        mPDFDoc->load(buffer);
        error = mPDFDoc->error();
    }
    // A document without pages counts as damaged too. It is dropped before the message, so no
    // other method finds an unusable document.
    if (error != QPdfDocument::Error::None || mPDFDoc->status() != QPdfDocument::Status::Ready ||
        mPDFDoc->pageCount() <= 0) {
        mPDFDoc.reset();
        ShowError(DamagedText());
        return false;
    }
    const QString defaultsName = mPDFView->DefaultsName();
    // Each document gets a new view. The name its settings are kept under is carried over from the
    // old one, and the signal must be connected again.
    delete mPDFView;
    mPDFView = new MorePDFView(mDefaults, mContainer);
    mPDFView->setObjectName(QStringLiteral("mPDFView"));
    mPDFView->SetDefaultsName(defaultsName);
    connect(mPDFView, &MorePDFView::pageChanged, this, [this](int page) {
        if (mOccurrences && mCurrentPane == Pane::kPDF)
            mOccurrences->HighlightTOCItemForPage(page, QPointF(), false, true);
    });
    if (mOccurrences)
        mOccurrences->SetTOCRoot(mPDFDoc.get());
    mPDFPagesHighlighted = 0;
    InstallPreviewView(mPDFView, mPDFView, Pane::kPDF);
    mPDFView->SetDocument(mPDFDoc.get());
    mPDFView->GoToPage(0);
    // The first page is searched within this call; the timer takes the others.
    HighlightFoundWordsInNextPDFPage();
    return true;
}

// Quick-look previews.

bool PreviewController::ShowQuickLook(const QString& path, bool& stopProgress)
{
    // A kind of none leaves everything as it was, so the caller can try another way to show the
    // file.
    QuickLookPreview preview = PreviewProvider::PreviewOfFile(path);
    if (preview.kind == QuickLookPreview::kNone)
        return false;
    ResetQuickLookAttachments();
    // In place before LoadHTML, because the page can ask for its attachments as it loads.
    mQuickLookAttachments = std::move(preview.attachments);
    switch (preview.kind) {
    case QuickLookPreview::kWeb:
        InstallPreviewView(mHTMLView, mHTMLView, Pane::kWeb);
        // The closing slash makes the folder itself the base; without it a relative link would be
        // resolved against the folder's parent.
        mHTMLView->LoadHTML(QString::fromUtf8(preview.data), QUrl::fromLocalFile(QFileInfo(path).absolutePath() + "/"));
        mHTMLView->verticalScrollBar()->setValue(0);
        stopProgress = false;
        return true;
    case QuickLookPreview::kPDF:
        // True even if the PDF is damaged: DisplayPDF has then put up its message, and
        // stopProgress stays set for the caller to end the progress.
        if (DisplayPDF(QString(), preview.data))
            stopProgress = false;
        return true;
    case QuickLookPreview::kImage: {
        QImage image;
        if (!image.loadFromData(preview.data))
            return false;
        ShowImage(image);
        return true;
    }
    case QuickLookPreview::kMovie:
        ShowMovie(QUrl::fromLocalFile(path));
        return true;
    case QuickLookPreview::kText:
    case QuickLookPreview::kRichText:
        InstallPreviewView(mTextView, mTextView, Pane::kText);
        if (preview.kind == QuickLookPreview::kText)
            mTextView->SetPlainText(QString::fromUtf8(preview.data));
        else
            mTextView->SetRichText(QString::fromUtf8(preview.data));
        mTextView->verticalScrollBar()->setValue(0);
        mTextViewHighlightingStarted = false;
        mTextViewHighlightingFinished = false;
        HighlightWordsInRichText();
        stopProgress = false;
        return true;
    default:
        return false;
    }
}

// Also deletes the files written for the page shown before, so it belongs to a change of preview
// or to closing, not to the time a page is in use.
void PreviewController::ResetQuickLookAttachments()
{
    mQuickLookAttachments.clear();
    for (const auto& [key, file] : mQuickLookAttachmentFiles)
        QFile::remove(file);
    mQuickLookAttachmentFiles.clear();
}

// Serves only "cid:" addresses, by writing the attachment to a temporary file on first use.
// Anything else, and an unknown or empty attachment, gets an empty URL.
QUrl PreviewController::ResolveAttachment(const QUrl& url)
{
    if (url.scheme() != QLatin1String("cid"))
        return QUrl();
    const QString key = url.toString(QUrl::RemoveScheme);
    // A picture used several times on a page is written once and found here afterwards.
    auto known = mQuickLookAttachmentFiles.find(key);
    if (known != mQuickLookAttachmentFiles.end())
        return QUrl::fromLocalFile(known->second);
    auto attachment = mQuickLookAttachments.find(key);
    if (attachment == mQuickLookAttachments.end() || attachment->second.data.isEmpty())
        return QUrl();
    // Only what follows the last slash becomes the file name: "part/logo.png" gives "logo.png". An
    // empty name, "." and ".." cannot name a file and are replaced.
    QString name = key.section(QLatin1Char('/'), -1);
    name.remove(QLatin1Char('\0'));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("attachment");
    CFileSpec spec(CBasicFileSpec::kStdTemporary, name.toStdString(), true);
    std::string full;
    spec.GetFullPath8bit(&full);
    QFile file(QString::fromStdString(full));
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly) ||
        file.write(attachment->second.data) != attachment->second.data.size()) {
        file.remove();
        return QUrl();
    }
    file.close();
    // Noted only after all bytes are written; ResetQuickLookAttachments deletes what stands in
    // this table.
    mQuickLookAttachmentFiles[key] = file.fileName();
    return QUrl::fromLocalFile(file.fileName());
}

void PreviewController::WebPageLoaded()
{
    if (mCurrentPane != Pane::kWeb)
        return;
    FindWordsInWebPage();
    // The position asked for could not be reached before the page was loaded, so it is gone to
    // now, after the first step of the search.
    if (mGoToDisplayPosition >= 0 && mDontGoToFirstOccurrence)
        GoToPosition(mGoToDisplayPosition);
    if (mOccurrences)
        mOccurrences->SetPreviewTitle(mHTMLView->documentTitle());
}

// Text only.

void PreviewController::ToggleTextOnly(int wanted)
{
    // A negative wanted switches over, 1 asks for text only, and other values ask for the full
    // preview.
    const bool textOnly = wanted < 0 ? !mDisplayAsTextOnly : wanted == 1;
    if (textOnly) {
        if (mDisplayAsTextOnly)
            return;
        QString text;
        bool allowsCopying = true;
        if (mCurrentPane == Pane::kPDF && mPDFDoc) {
            for (int page = 0; page < mPDFDoc->pageCount(); ++page)
                text += mPDFDoc->getAllText(page).text() + QLatin1Char('\n');
            // The document's own permissions decide whether its text may be copied.
            if (!mFilePath.isEmpty())
                allowsCopying = PDFExtractor::AllowsCopying(mFilePath.toStdString());
        } else if (mCurrentPane == Pane::kWeb) {
            text = mHTMLView->Text();
        } else if (mCurrentPane == Pane::kText) {
            // A plain text is its own text-only form, so there is nothing to switch.
            if (mCurrentPreview != mTextView || mTextView->DisplaysPlainText())
                return;
            text = mTextView->toPlainText();
        }
        // A scanned PDF, for example, may hold no text; the preview then stays as it is.
        if (text.trimmed().isEmpty())
            return;
        const QString path = mFilePath;
        const QUrl url = mURL;
        MatchContent content;
        content.content = text;
        UpdatePreviewWithContents(&content, -1);
        // A text of 1024 * 1024 characters or more went to the large pane, so the permission must
        // be set on whichever view now shows it.
        if (mCurrentPreview == mLargeTextView)
            mLargeTextView->SetAllowsCopying(allowsCopying);
        else
            mTextView->SetAllowsCopying(allowsCopying);
        // Set after the update, which resets these flags and forgets path and URL. Path and URL
        // are needed again for the way back.
        mDisplayAsTextOnly = true;
        mTextOnlyToggleable = true;
        mFilePath = path;
        mURL = url;
    } else {
        if (!mDisplayAsTextOnly)
            return;
        // Copies: the update forgets the current path and URL first.
        const QString path = mFilePath;
        const QUrl url = mURL;
        if (!path.isEmpty())
            UpdatePreviewWithFile(path, -1);
        else if (!url.isEmpty())
            UpdatePreviewWithURL(url);
        else
            return;
        mDisplayAsTextOnly = false;
        mTextOnlyToggleable = true;
    }
}

// Positions.

int PreviewController::CurrentPosition() const
{
    // The unit depends on the pane: a page number, a text position or a scroll offset in pixels.
    // GoToPosition reads it the same way, so a saved value fits only the same kind of pane.
    switch (mCurrentPane) {
    case Pane::kPDF:
        return mPDFView->CurrentPage();
    case Pane::kText:
        if (mCurrentPreview == mLargeTextView)
            return mLargeTextView->PositionAtTop();
        return mTextView->cursorForPosition(QPoint(0, 0)).position();
    case Pane::kWeb:
        return mHTMLView->verticalScrollBar()->value();
    default:
        return 0;
    }
}

void PreviewController::GoToPosition(int position)
{
    if (position < 0)
        return;
    switch (mCurrentPane) {
    case Pane::kPDF:
        mPDFView->GoToPage(position);
        break;
    case Pane::kText:
        if (mCurrentPreview == mLargeTextView)
            mLargeTextView->ScrollToPosition(position, 0);
        else
            mTextView->ScrollToPosition(position, 0);
        break;
    case Pane::kWeb:
        mHTMLView->verticalScrollBar()->setValue(position);
        break;
    default:
        break;
    }
}

void PreviewController::GoToPage(int page, QPointF point)
{
    if (mCurrentPane == Pane::kPDF)
        mPDFView->GoToPage(page, point);
}

bool PreviewController::SearchablePreview() const
{
    // A waiting pane counts as searchable: its text is searched when it arrives.
    return mCurrentPane == Pane::kText || mCurrentPane == Pane::kPDF || mCurrentPane == Pane::kWeb ||
           mCurrentPane == Pane::kWaiting;
}

MorePDFView* PreviewController::PdfView() const
{
    // The view exists even when no PDF is shown, so callers must go by this result, which is null
    // then. The methods below work the same way.
    return mCurrentPane == Pane::kPDF ? mPDFView : nullptr;
}

MoreWebView* PreviewController::WebView() const
{
    return mCurrentPane == Pane::kWeb ? mHTMLView : nullptr;
}

MoreTextView* PreviewController::TextView() const
{
    // Both text views are shown as kText; only mCurrentPreview tells them apart.
    return mCurrentPane == Pane::kText && mCurrentPreview == mTextView ? mTextView : nullptr;
}

MoreLargeTextView* PreviewController::LargeTextView() const
{
    return mCurrentPane == Pane::kText && mCurrentPreview == mLargeTextView ? mLargeTextView : nullptr;
}

MoreMovieView* PreviewController::MovieView() const
{
    return mCurrentPane == Pane::kMovie ? mMovieView : nullptr;
}

MoreImageView* PreviewController::ImageView() const
{
    return mCurrentPane == Pane::kImage ? mImageView : nullptr;
}

QProgressBar* PreviewController::WaitingView() const
{
    return mCurrentPane == Pane::kWaiting ? mWaitingProgress : nullptr;
}

void PreviewController::PrintDocument()
{
    // Goes by the target set at installation. Pictures, films, messages and the waiting pane match
    // none of these, and nothing is printed.
    if (mTarget == mTextView)
        mTextView->PrintDocument();
    else if (mTarget == mLargeTextView)
        mLargeTextView->PrintDocument();
    else if (mTarget == mHTMLView)
        mHTMLView->PrintDocument();
    else if (mTarget == mPDFView)
        mPDFView->PrintDocument();
}

void PreviewController::OpenImage()
{
    if (!mRequestMatchContentPath.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(mRequestMatchContentPath));
    else if (!mFilePath.isEmpty())
        QDesktopServices::openUrl(QUrl::fromLocalFile(mFilePath));
}

void PreviewController::DetachFromSearchTabController()
{
    // Unregisters while the tab is still known, so that no more replies are sent here.
    if (mSearchTab)
        mSearchTab->UnregisterContentReceiver(this);
    mSearchTab = nullptr;
    // A text awaited comes through the search tab: none will now.
    if (mRequestMatchContentTag != 0 && mContainer) {
        UpdatePreviewInit();
        ShowError(TextNotSentText());
        AnimateProgress(false);
    }
}

void PreviewController::Close()
{
    // Cleared first, so that DetachFromSearchTabController does not put up a message in a preview
    // that is closing.
    mRequestMatchContentTag = 0;
    CancelTextLoad();
    CancelSteps();
    DetachFromSearchTabController();
    ResetQuickLookAttachments();
    mOccurrences = nullptr;
    // A container no host has taken is deleted at once. One that sits in a host is deleted from
    // the event loop, after the current event has been handled.
    if (mContainer && !mContainer->parent())
        delete mContainer;
    else if (mContainer)
        mContainer->deleteLater();
    mContainer = nullptr;
    mPDFDoc.reset();
}

// Highlighting: finding the hits, colouring them in steps.

void PreviewController::StartSearching()
{
    // Searches the pane shown again, for instance after mFinder has changed; the document is not
    // reloaded. Old hits and steps go first, so that none of them mix with the new ones.
    CancelSteps();
    AnimateProgress(true);
    mFoundWordsPosition = std::deque<WordPos>();
    mCurrentFoundWord = 0;
    if (mOccurrences)
        mOccurrences->ClearOccurrencesList();
    switch (mCurrentPane) {
    case Pane::kText:
        // While a large file loads, its highlighting follows the load.
        if (mTextLoad)
            break;
        if (mCurrentPreview == mLargeTextView)
            FindLargeTextHits();
        else
            HighlightWordsInRichText();
        break;
    case Pane::kPDF:
        mPDFPagesHighlighted = 0;
        // The marks of a PDF are rectangles held by the view, not part of the document, so they
        // are taken away by setting an empty list instead of by undo.
        mPDFView->SetHighlights({});
        HighlightFoundWordsInNextPDFPage();
        break;
    case Pane::kWeb:
        FindWordsInWebPage();
        break;
    case Pane::kWaiting:
        break;
    default:
        AnimateProgress(false);
        break;
    }
}

void PreviewController::UndoHighlighting(QTextDocument* document, bool& started)
{
    // ApplyHighlight joins all hits of a search into one change, so a single undo removes them
    // all. The first time there are no marks yet, and the stack is emptied instead, so that the
    // marks become the only thing on it.
    if (started) {
        // The earlier highlighting is one undoable change.
        document->undo();
    } else {
        document->clearUndoRedoStacks();
    }
    started = true;
}

void PreviewController::ApplyHighlight(QTextCursor& cursor, const Hit& hit, bool first)
{
    // Every hit is a change of its own, so that the view lays out again only
    // the block it is in (a change spanning several hits would lay out all
    // the text between them); all of them make one undoable change.
    if (first)
        cursor.beginEditBlock();
    else
        cursor.joinPreviousEditBlock();
    // Marking changes formats, not characters, so the positions of the hits still to be marked
    // stay right. The format is merged, and what it does not name, such as italics, is kept.
    cursor.setPosition(hit.start);
    cursor.setPosition(hit.start + hit.length, QTextCursor::KeepAnchor);
    QTextCharFormat format;
    format.setBackground(HighlightColor(hit.term));
    format.setFontWeight(QFont::Bold);
    format.setProperty(QTextFormat::FontSizeAdjustment, kHitSizeAdjustment);
    cursor.mergeCharFormat(format);
    cursor.endEditBlock();
}

void PreviewController::HighlightWordsInRichText(QString contents)
{
    // Undo can change what is selected, so the user's selection is taken before and set again
    // after it.
    QTextCursor selection = mTextView->textCursor();
    UndoHighlighting(mTextView->document(), mTextViewHighlightingStarted);
    mTextView->setTextCursor(selection);
    mTextViewHighlightingFinished = false;
    // toPlainText gives one character for each position in the document, with a line feed for a
    // block's end, so an offset found here can be used directly as a cursor position.
    mRichTextContents = contents.isNull() ? mTextView->document()->toPlainText() : std::move(contents);
    mRichTextFoundWords.clear();
    mRichTextHitMarked.clear();
    // Makes the next hit marked begin a new undoable change instead of joining an older one.
    mRichTextChangeOpened = false;
    mRichTextSearchedTo = 0;
    mRichTextFoundWordsHighlighted = 0;
    mRichTextSteps.clear();
    HighlightNextFoundWordsInRichText();
}

void PreviewController::HighlightShownRichTextHits()
{
    // With no more than this many hits all of them are marked as they are found, and scrolling has
    // nothing to add.
    if (mCurrentPane != Pane::kText || mRichTextFoundWords.size() <= kEagerHighlights)
        return;
    const QRect inside = mTextView->viewport()->rect();
    const int first = mTextView->cursorForPosition(inside.topLeft()).position();
    const int last = mTextView->cursorForPosition(inside.bottomRight()).position();
    // A screen above and below, for a step or a scroll by a page.
    const int around = std::max(last - first, 1);
    // If positions 10000 to 12000 are in sight, around is 2000 and the hits between 8000 and 14000
    // are marked.
    const int from = std::max(0, first - around), to = last + around;
    mRichTextHitMarked.resize(mRichTextFoundWords.size(), false);
    // A binary search for the first hit that reaches past from; it relies on the hits being in
    // text order. Those before kEagerHighlights are left out, as the steps mark them.
    auto hit = std::lower_bound(mRichTextFoundWords.begin() + kEagerHighlights, mRichTextFoundWords.end(), from,
                                [](const Hit& h, int start) { return h.start + h.length <= start; });
    QTextCursor cursor(mTextView->document());
    const QTextCursor selection = mTextView->textCursor();
    const int scrolled = mTextView->verticalScrollBar()->value();
    bool marked = false;
    for (; hit != mRichTextFoundWords.end() && hit->start <= to; ++hit) {
        const size_t k = static_cast<size_t>(hit - mRichTextFoundWords.begin());
        if (mRichTextHitMarked[k])
            continue;
        // Joins the change the steps have opened, so that one undo takes these marks back as well.
        ApplyHighlight(cursor, *hit, !mRichTextChangeOpened);
        mRichTextChangeOpened = true;
        mRichTextHitMarked[k] = true;
        marked = true;
    }
    // Marking changes no place in the text: the view stays where it was.
    if (marked) {
        mTextView->setTextCursor(selection);
        // Without this a change of value would start mShownHitsTimer again from its own handler.
        const QSignalBlocker quiet(mTextView->verticalScrollBar());
        mTextView->verticalScrollBar()->setValue(scrolled);
    }
}

void PreviewController::HighlightNextFoundWordsInRichText()
{
    if (mCurrentPane != Pane::kText)
        return;
    // One step of the search: finds enough hits for a batch, lists up to 50, marks the early ones,
    // and starts the timer if anything is left.
    const size_t atEntry = mRichTextFoundWordsHighlighted;
    // A text with few hits is searched a bounded time per turn.
    QElapsedTimer finding;
    finding.start();
    // Searches until a batch is full, the text ends or the time is up. With 120 hits from the
    // first chunk, the second step starts at 50 and needs no search, as 120 is at least 100; the
    // third starts at 100 and searches on, as 120 is less than 150.
    for (bool first = true; mRichTextFoundWords.size() < atEntry + kRichTextHitsPerStep &&
                            mRichTextSearchedTo < mRichTextContents.size() &&
                            (first || finding.elapsed() < kFindStepMilliseconds);
         first = false)
        FindMoreRichTextHits();
    const size_t end = std::min(mRichTextFoundWords.size(), atEntry + kRichTextHitsPerStep);
    QTextCursor cursor(mTextView->document());
    // Keeps one mark per hit found; the new ones begin unmarked, and the old ones keep their
    // state.
    mRichTextHitMarked.resize(mRichTextFoundWords.size(), false);
    for (size_t k = atEntry; k < end; ++k) {
        const Hit& hit = mRichTextFoundWords[k];
        const Snippet snippet = WordsAround(mRichTextContents, hit.start, hit.length, hit.term % kHighlightColorCount);
        if (k < kEagerHighlights) {
            ApplyHighlight(cursor, hit, !mRichTextChangeOpened);
            mRichTextChangeOpened = true;
            mRichTextHitMarked[k] = true;
        }
        // Later hits are listed and can be gone to even though they have no colour yet;
        // HighlightShownRichTextHits adds it when they come into view.
        mFoundWordsPosition.push_back({0, QPointF(), hit.start, hit.length});
        if (mOccurrences)
            mOccurrences->AddOccurrence(snippet, 0, QPointF());
        mRichTextFoundWordsHighlighted = k + 1;
    }
    if (end > atEntry)
        mRichTextSteps.push_back(static_cast<int>(end - atEntry));
    if (atEntry == 0 && mRichTextFoundWordsHighlighted > 0 && !mDontGoToFirstOccurrence)
        GoToOccurrence(0);
    else if (mOccurrences)
        mOccurrences->UpdateOccurrencesWidgets(-1);
    // Hits just found may lie in the part already in sight, where no scrolling would bring them to
    // be marked.
    if (end > kEagerHighlights)
        mShownHitsTimer.start();
    if (mRichTextFoundWordsHighlighted < mRichTextFoundWords.size() ||
        mRichTextSearchedTo < mRichTextContents.size()) {
        mRichTimer.start();
        return;
    }
    // The hits stay for the view to mark as it comes to them.
    mRichTextContents.clear();
    mRichTextContents.squeeze();
    AnimateProgress(false);
    mTextViewHighlightingFinished = true;
    emit highlightingFinished();
}

void PreviewController::FindMoreRichTextHits()
{
    qsizetype to = 0;
    const std::vector<Hit> hits = FindHitsInChunk(mFinder, mRichTextContents, mRichTextSearchedTo, kFindChunk, to);
    // Chunks are searched from the front, and each gives only hits that start before its cut, so
    // appending keeps the order that the binary search needs.
    mRichTextFoundWords.insert(mRichTextFoundWords.end(), hits.begin(), hits.end());
    mRichTextSearchedTo = to;
}

void PreviewController::HighlightFoundWordsInNextPDFPage()
{
    if (mCurrentPane != Pane::kPDF || !mPDFDoc)
        return;
    // Each step does one page. The first step that finds something is the one that may jump to the
    // first hit.
    const bool emptyAtEntry = mFoundWordsPosition.empty();
    if (emptyAtEntry && mOccurrences)
        mOccurrences->ResetHits();
    const int pages = mPDFDoc->pageCount();
    const int p = mPDFPagesHighlighted;
    if (p < pages) {
        // The page before is searched again, for hits across the break.
        const int first = std::max(p - 1, 0);
        QString text;
        std::vector<int> endOffsets;
        for (int page = first; page <= p; ++page) {
            // The pages are joined with a space, so a phrase can run over the break. Pages of 100
            // and 50 characters give the end offsets 101 and 151, each counting its own space.
            text += mPDFDoc->getAllText(page).text() + QLatin1Char(' ');
            endOffsets.push_back(static_cast<int>(text.size()));
        }
        std::vector<MorePDFView::HitRect> rects = mPDFView->Highlights();
        for (const Hit& hit : mFinder.Find(text)) {
            const Snippet snippet = WordsAround(text, hit.start, hit.length, hit.term % kHighlightColorCount);
            // The first page is the one whose end lies after the hit's start, the last the one
            // whose end reaches the hit's end. With ends of 101 and 151, a hit of 6 characters at
            // 98 ends at 104 and lies on both.
            size_t firstPage = 0;
            while (firstPage < endOffsets.size() && endOffsets[firstPage] <= hit.start)
                ++firstPage;
            size_t lastPage = firstPage;
            while (lastPage < endOffsets.size() && endOffsets[lastPage] < hit.start + hit.length)
                ++lastPage;
            if (lastPage >= endOffsets.size())
                lastPage = endOffsets.size() - 1;
            // A hit that ends on the page before was already listed in that page's own step.
            if (first + static_cast<int>(lastPage) < p)
                continue;
            bool firstPart = true;
            for (size_t part = firstPage; part <= lastPage; ++part) {
                const int pageStart = part == 0 ? 0 : endOffsets[part - 1];
                const int from = std::max(hit.start, pageStart);
                // Leaves out the joining space. For the hit from 98 to 104 the first page gives 98
                // to 100, and the second 101 to 104, that is, 3 characters from its index 0. A
                // part that held nothing but the space is skipped.
                const int to = std::min(hit.start + hit.length, endOffsets[part] - 1);
                if (to <= from)
                    continue;
                const int page = first + static_cast<int>(part);
                const QRectF bounds =
                    mPDFDoc->getSelectionAtIndex(page, from - pageStart, to - from).boundingRectangle();
                rects.push_back({page, bounds, HighlightColor(hit.term)});
                if (mOccurrences)
                    mOccurrences->AddHitForTOCItemForPage(page, bounds.topLeft());
                if (firstPart) {
                    // Only the first part makes an entry, so a hit across a break has several
                    // rectangles but counts as one occurrence.
                    mFoundWordsPosition.push_back({page, bounds.topLeft(), 0, 0});
                    firstPart = false;
                }
            }
            // A hit of which no part could be drawn has no position to go to, and is not listed.
            if (!firstPart && mOccurrences)
                mOccurrences->AddOccurrence(snippet, mFoundWordsPosition.back().page,
                                            mFoundWordsPosition.back().point);
        }
        mPDFView->SetHighlights(std::move(rects));
        mPDFPagesHighlighted = p + 1;
    }
    if (mOccurrences)
        mOccurrences->ReloadTOC();
    const bool more = mPDFPagesHighlighted < pages;
    if (more) {
        mPDFTimer.start();
    } else {
        AnimateProgress(false);
    }
    // GoToOccurrence tells the list by itself, so the plain update is needed only when there is no
    // jump.
    if (!mFoundWordsPosition.empty()) {
        if (emptyAtEntry && !mDontGoToFirstOccurrence) {
            GoToOccurrence(0);
            mPDFView->viewport()->update();
        } else if (mOccurrences) {
            mOccurrences->UpdateOccurrencesWidgets(-1);
        }
    }
    if (!more)
        emit highlightingFinished();
}

void PreviewController::FindWordsInWebPage()
{
    // Takes away the marks of the last search before the walk begins again at the first block.
    UndoHighlighting(mHTMLView->document(), mWebHighlightingStarted);
    mWebNextBlock = 0;
    HighlightFoundWordsInNextWebBlock();
}

void PreviewController::HighlightFoundWordsInNextWebBlock()
{
    if (mCurrentPane != Pane::kWeb)
        return;
    QTextDocument* document = mHTMLView->document();
    const bool emptyAtEntry = mFoundWordsPosition.empty();
    mWebStepStart.start();
    // Found again by its number in each step. Marking adds and removes no blocks, so the number
    // stays right between steps.
    QTextBlock block = document->findBlockByNumber(mWebNextBlock);
    QTextCursor cursor(document);
    QAbstractTextDocumentLayout* pageLayout = document->documentLayout();
    while (block.isValid()) {
        // The page is laid out block by block as the walk goes (asking for
        // a block's place lays out the page up to it): a hit far down never
        // lays out the whole stretch before it in one step.
        const double top = pageLayout->blockBoundingRect(block).top();
        // Each block is searched by itself, so a hit lies within one block, and its offset counts
        // from the block's start.
        const QString text = block.text();
        const std::vector<Hit> hits = mFinder.Find(text);
        if (!hits.empty()) {
            // The hits' offsets in the page (their block's place and their
            // lines'), taken before the colouring changes the block. Asking
            // for the next block's place lays this one out; a line the
            // layout does not have yet counts as the block's top.
            if (block.next().isValid())
                pageLayout->blockBoundingRect(block.next());
            std::vector<double> offsets;
            for (const Hit& found : hits) {
                double y = top;
                if (const QTextLayout* layout = block.layout())
                    if (const QTextLine line = layout->lineForTextPosition(found.start); line.isValid())
                        y += line.y();
                offsets.push_back(y);
            }
            for (size_t k = 0; k < hits.size(); ++k) {
                const Hit& found = hits[k];
                Hit hit = found;
                // The cursor needs the place in the whole page: a hit at 12 in a block that begins
                // at 500 is marked at 512. The snippet is cut from the block's text and keeps the
                // 12.
                hit.start += block.position();
                const Snippet snippet =
                    WordsAround(text, found.start, found.length, found.term % kHighlightColorCount);
                // No hit noted yet means that this is the first of the search, and it opens the
                // one undoable change that the others join.
                ApplyHighlight(cursor, hit, mFoundWordsPosition.empty());
                mFoundWordsPosition.push_back({0, QPointF(0, offsets[k]), hit.start, hit.length});
                if (mOccurrences)
                    mOccurrences->AddOccurrence(snippet, 0, QPointF());
            }
        }
        block = block.next();
        ++mWebNextBlock;
        // Tested after the block is done and counted, so the next step begins with the block after
        // it.
        if (mWebStepStart.elapsed() >= kWebStepMilliseconds)
            break;
    }
    if (block.isValid()) {
        mWebTimer.start();
    } else {
        AnimateProgress(false);
    }
    if (emptyAtEntry && !mFoundWordsPosition.empty() && !mDontGoToFirstOccurrence)
        GoToOccurrence(0);
    else if (mOccurrences)
        mOccurrences->UpdateOccurrencesWidgets(-1);
    if (!block.isValid())
        emit highlightingFinished();
}

// Occurrences.

void PreviewController::GoToOccurrence(int index)
{
    // The list is told even when index fits no hit, such as -1; only the scrolling is left out
    // then.
    mCurrentFoundWord = index;
    if (mOccurrences)
        mOccurrences->UpdateOccurrencesWidgets(index);
    if (index < 0 || static_cast<size_t>(index) >= mFoundWordsPosition.size())
        return;
    const WordPos& position = mFoundWordsPosition[static_cast<size_t>(index)];
    switch (mCurrentPane) {
    case Pane::kPDF:
        // Goes 36 points above the hit, so that it does not stick to the upper edge: a hit at 100
        // puts 64 at the top.
        mPDFView->GoToPage(position.page, QPointF(position.point.x(), position.point.y() - kOccurrenceMargin));
        // A jump to a hit asks for a strict match in the outline and says it is no scrolling, the
        // reverse of what the pageChanged handler passes.
        if (mOccurrences)
            mOccurrences->HighlightTOCItemForPage(position.page, position.point, true, false);
        break;
    case Pane::kWeb:
        // Near the top the margin would lead above the page: a hit at 20 gives -16, and the page
        // is shown from 0.
        mHTMLView->verticalScrollBar()->setValue(std::max(0, static_cast<int>(position.point.y()) - kOccurrenceMargin));
        break;
    case Pane::kText:
        if (mCurrentPreview == mLargeTextView)
            mLargeTextView->ScrollToPosition(position.start, kOccurrenceMargin);
        else
            mTextView->ScrollToPosition(position.start, kOccurrenceMargin);
        break;
    default:
        break;
    }
}
