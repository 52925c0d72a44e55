#pragma once
// The views of the preview panes: text (MoreTextView), web (MoreWebView, a
// text browser without scripts or network), PDF (MorePDFView, pages drawn
// from a QPdfDocument with coloured hit rectangles) and image
// (MoreImageView). They add zoom, print, find and page commands and keep the
// plain-text font and the PDF display settings in the user defaults; they
// know nothing of the search. Main thread only.

#include <QAbstractScrollArea>
#include <QAction>
#include <QLabel>
#include <QPdfDocument>
#include <QPointer>
#include <QTextBrowser>
#include <QTextDocumentFragment>
#include <QPlainTextEdit>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <functional>
#include <map>
#include <vector>

class QDialog;
class QLineEdit;
class UserDefaults;

// "Use selection for find" of the text, web and PDF views: the selected
// text becomes the find text (the find buffer where the platform has one)
// and goes to the window's owner, which searches it; nothing without a
// selection.
using FindSelectionHandler = std::function<void(const QString&)>;
bool UseSelectionForFind(const QString& selection, const FindSelectionHandler& handler);

// Registered defaults of the plain-text font.
inline constexpr char kPlainTextFontNameKey[] = "PlainTextFontName";
inline constexpr char kPlainTextFontSizeKey[] = "PlainTextFontSize";
inline constexpr char kPlainTextFontName[] = "Courier";
inline constexpr int kPlainTextFontSize = 12;
// The plain-text font kept in the defaults (the registered one without).
QFont StoredPlainTextFont(UserDefaults* defaults);
void StorePlainTextFont(UserDefaults* defaults, const QFont& font);
// One zoom step of text and web views.
inline constexpr double kZoomStep = 1.1;

// The text pane: a plain-text editor, laid out block by block as it is
// scrolled, so that a text of many megabytes shows at once; character
// formats (hits, metadata lines) are kept.
class MoreTextView : public QPlainTextEdit {
    Q_OBJECT
public:
    // defaults: where the plain-text font is kept (may be null: the
    // registered font).
    explicit MoreTextView(UserDefaults* defaults, QWidget* parent = nullptr);
    ~MoreTextView() override;

    // Shows text in the plain-text font; zoom 1, copying allowed.
    void SetPlainText(const QString& text);
    // Shows a formatted document (HTML, paragraphs and character formats);
    // zoom 1, copying allowed.
    void SetRichText(const QString& html);
    // Replaces the document by an empty one in the plain-text layout,
    // formats cleared; the old one is freed (a large one a step at a time).
    void StartFreshDocument();
    // Scrolls so that the text position is margin pixels below the top.
    void ScrollToPosition(int position, int margin);
    // Replaces the contents by a copy of a document's.
    void SetDocumentCopy(const QTextDocument& document);
    bool DisplaysPlainText() const { return mDisplaysPlainText; }
    QFont PlainTextFont() const { return mPlainTextFont; }
    void SetPlainTextFont(const QFont& font);

    void SetAllowsCopying(bool allowed) { mAllowsCopying = allowed; }
    bool AllowsCopying() const { return mAllowsCopying; }
    bool CanCopy() const { return mAllowsCopying && textCursor().hasSelection(); }

    void ZoomIn() { ZoomBy(kZoomStep); }
    void ZoomOut() { ZoomBy(1.0 / kZoomStep); }
    void ZoomActualSize() { ZoomBy(1.0 / mZoomFactor); }
    void ZoomBy(double factor);
    double ZoomFactor() const { return mZoomFactor; }
    // The selected text, for find (empty when none).
    QString SelectedText() const;
    FindSelectionHandler mFindSelection;
    bool CustomPerformFindPanelAction() { return UseSelectionForFind(SelectedText(), mFindSelection); }
    void PrintDocument();

protected:
    QMimeData* createMimeDataFromSelection() const override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void FreeLeavingStep();

    UserDefaults* mDefaults;
    // Large documents no longer shown, freed from their ends a step at a
    // time on the event loop.
    std::deque<QTextDocument*> mLeavingDocuments;
    QTimer mFreeTimer;
    QFont mPlainTextFont;
    bool mDisplaysPlainText = false;
    bool mAllowsCopying = true;
    double mZoomFactor = 1.0;
};

// A web page as the text browser shows it: local files and resources that
// the resolver answers (cid: attachments) only; nothing else is fetched and
// links to other schemes are handed to the browser, never followed here.
class MoreWebView : public QTextBrowser {
    Q_OBJECT
public:
    explicit MoreWebView(QWidget* parent = nullptr);
    ~MoreWebView() override;

    // Maps a resource URL to a local file URL, or to an empty URL (refused).
    std::function<QUrl(const QUrl&)> mResourceResolver;

    // Loads a local page (file URL) or HTML text with a base URL.
    void LoadURL(const QUrl& url);
    void LoadHTML(const QString& html, const QUrl& base);
    // The text of the page without what SCRIPT and HEAD held.
    QString Text() const { return document()->toPlainText(); }
    FindSelectionHandler mFindSelection;
    bool CustomPerformFindPanelAction()
    {
        return UseSelectionForFind(textCursor().selection().toPlainText(), mFindSelection);
    }
    void ZoomIn() { zoomIn(1); ++mZoom; }
    void ZoomOut() { zoomOut(1); --mZoom; }
    void ZoomActualSize();
    void PrintDocument();
    // Resources refused so far (tests: nothing remote is asked for).
    const QList<QUrl>& RefusedResources() const { return mRefused; }
    // Pages from this size on are parsed off the main thread.
    static constexpr qint64 kBackgroundPageBytes = 512 * 1024;
    // The most of a file a page and each of its resources read, as for plain
    // text: a longer page shows its first part and says so, a longer
    // resource is not read. A test may set a lower limit.
    static constexpr qint64 kMaxPageBytes = 512LL * 1024 * 1024;
    static qint64 PageLimit();
    static void SetPageLimit(qint64 bytes);
    // A page is being parsed (pageLoaded comes once it is shown).
    bool PageLoading() const { return mPageLoading; }

signals:
    // The page is laid out (its text can be walked).
    void pageLoaded();

protected:
    QVariant loadResource(int type, const QUrl& name) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void Navigate(const QUrl& url);
    // Shows a page a worker parsed (moved to this thread).
    void TakePage(QTextDocument* page);
    // Says the taken page loaded a while after it was first painted.
    void LoadedAfterShown(int generation);
    QList<QUrl> mRefused;
    int mZoom = 0;
    // The page shown or being parsed; each load counts on.
    QUrl mPageURL;
    int mPageGeneration = 0;
    bool mPageLoading = false;
    // The taken page whose first paint is awaited (0: none).
    int mAwaitedPaint = 0;
};

// PDF pages, drawn by us, with hit rectangles. Display settings (automatic
// scaling, scale, page breaks, mode, book) are kept per defaults name under
// "PDF<name><key>", so the search tab's preview and detached previews keep
// their own. Page coordinates are points with y growing downwards.
class MorePDFView : public QAbstractScrollArea {
    Q_OBJECT
public:
    enum DisplayMode { kSinglePage = 0, kSinglePageContinuous = 1, kTwoUp = 2, kTwoUpContinuous = 3 };
    struct HitRect {
        int page;
        QRectF bounds;
        QColor color;
    };

    MorePDFView(UserDefaults* defaults, QWidget* parent = nullptr);
    ~MorePDFView() override;

    void SetDocument(QPdfDocument* document);
    QPdfDocument* Document() const { return mDocument; }
    static QString DefaultsKey(const QString& name, const QString& key);
    void SetDefaultsName(const QString& name);
    QString DefaultsName() const { return mDefaultsName; }
    void SaveDefaults();

    void SetHighlights(std::vector<HitRect> rects);
    const std::vector<HitRect>& Highlights() const { return mHighlights; }

    int CurrentPage() const;
    int PageCount() const;
    // Shows the point of the page at the top of the view.
    void GoToPage(int page, QPointF point = QPointF());
    void GoToOtherPage(int number) { GoToPage(number - 1); }

    bool AutoScales() const { return mAutoScales; }
    double ScaleFactor() const { return mScale; }
    int DisplayMode() const { return mMode; }
    bool DisplaysPageBreaks() const { return mPageBreaks; }
    bool DisplaysAsBook() const { return mBook; }
    void SetAutoScales(bool on);
    void SetScaleFactor(double scale);
    void ZoomIn() { SetScaleFactor(mScale * kZoomStep); }
    void ZoomOut() { SetScaleFactor(mScale / kZoomStep); }
    void ZoomActualSize() { SetScaleFactor(1.0); }
    void ZoomToFit();
    void ZoomToField(const QString& percent);
    void DisplaySinglePages();
    void DisplayFacingPages();
    void DisplayContinuous();
    void DisplayBookMode();
    void DisplayPageBreaks();
    void RotateLeft() { Rotate(-90); }
    void RotateRight() { Rotate(90); }
    // The go-to-page and zoom sheets (window-modal dialogs).
    QDialog* GoToOtherPageSheet();
    QDialog* ZoomToPromptSheet();
    void PrintDocument();
    // The text of the selection used for find: none in this view.
    QString SelectedText() const { return QString(); }

signals:
    void pageChanged(int page);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    struct PageBox {
        int page;
        QRectF rect;  // in layout coordinates (pixels at the scale)
    };
    void Rotate(int degrees);
    void Relayout();
    double EffectiveScale() const;
    QSizeF PageSize(int page) const;
    void ApplySettings();

    UserDefaults* mDefaults;
    QPointer<QPdfDocument> mDocument;
    QString mDefaultsName;
    bool mAutoScales = true;
    double mScale = 1.0;
    bool mPageBreaks = false;
    int mMode = kSinglePageContinuous;
    bool mBook = false;
    int mRotation = 0;
    int mSinglePage = 0;  // the page shown in the non-continuous modes
    int mLastReportedPage = -1;
    std::vector<PageBox> mBoxes;
    QSizeF mLayoutSize;
    std::vector<HitRect> mHighlights;
    std::map<int, QImage> mRendered;

public:
    // Page images kept for drawing (tests and benchmarks).
    size_t RenderedPageCount() const { return mRendered.size(); }
};

// A movie or a sound: its source, played only when the user asks (the
// player and its video widget are made on the first Play, so a preview never
// starts playing and the media back end is loaded only for a played file).
class QMediaPlayer;
class QPushButton;
class QVideoWidget;
class MoreMovieView : public QWidget {
    Q_OBJECT
public:
    explicit MoreMovieView(QWidget* parent = nullptr);
    ~MoreMovieView() override;
    void SetSource(const QUrl& source);
    QUrl Source() const { return mSource; }
    void PlayPause();
    QMediaPlayer* Player() const { return mPlayer; }

private:
    QUrl mSource;
    QWidget* mVideoArea = nullptr;
    QVideoWidget* mVideo = nullptr;
    QPushButton* mPlay = nullptr;
    QMediaPlayer* mPlayer = nullptr;
};

// A toolbar item whose enabled state its toolbar's owner decides.
class MoreToolbarItem : public QAction {
    Q_OBJECT
public:
    using QAction::QAction;
    // Asked by Validate; unset: the item stays as it is.
    std::function<bool(MoreToolbarItem*)> mValidator;
    void Validate()
    {
        if (mValidator)
            setEnabled(mValidator(this));
    }
};

// An image; a double click sends doubleClicked (the preview opens the file).
class MoreImageView : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void doubleClicked();

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
};
