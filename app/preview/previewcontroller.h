#pragma once
// PreviewController: the preview engine. It shows one found document at a
// time in a container view that its host lays out (the search tab, a
// detached preview tab): it picks the pane that suits the document (PDF,
// web, text, image, a waiting pane while the index server sends the
// content, or an error text), loads the document, records it in the
// history, highlights the search's hits in steps (50 hits, one PDF page or
// 100 ms of page walk per turn of the event loop) and reports each hit to
// its OccurrencesController.
//
// Every update starts with a reset that cancels the pending steps and
// forgets the pending content request, so a late answer never replaces the
// shown document. Main thread only; the host outlives the controller or
// detaches it first.

#include <QElapsedTimer>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "app/preview/hitfinder.h"
#include "app/preview/largetextview.h"
#include "app/preview/previewprovider.h"
#include "app/preview/previewsearchtab.h"

class MoreImageView;
class MoreLargeTextView;
class MoreMovieView;
class MorePDFView;
class MoreTextView;
class MoreWebView;
class OccurrencesController;
class QLabel;
class QPdfDocument;
class QProgressBar;
class QTextCursor;
class QTextDocument;
class QWidget;
class UserDefaults;

class PreviewController : public QObject, public ContentReceiver {
    Q_OBJECT
public:
    enum class Pane { kNone, kPDF, kWeb, kText, kImage, kMovie, kWaiting, kError };

    // One occurrence: PDF page and point (page coordinates, y downwards),
    // web (0, offset in the page) with its text range, text its range.
    struct WordPos {
        int page = 0;
        QPointF point;
        int start = 0;
        int length = 0;
    };

    // tab: the search tab that feeds content (may be null); defaults: where
    // the views keep their settings (may be null).
    PreviewController(PreviewSearchTab* tab, UserDefaults* defaults, QObject* parent = nullptr);
    ~PreviewController() override;

    QWidget* GetContainerView() const { return mContainer; }
    void SetOccurrencesController(OccurrencesController* controller) { mOccurrences = controller; }
    void SetSearchString(const QString& text) { mFinder.SetSearchString(text); }
    QString SearchString() const { return mFinder.SearchString(); }

    // Shows content (any of the texts may be empty), or with no content
    // previews a result row of the search tab (row < 0: nothing).
    void UpdatePreviewWithContents(const MatchContent* content, int row);
    void ReceivedContent(const MatchContent& content, int32_t tag) override;
    // The text awaited will not come: the error pane says so.
    void CheckAwaitedContent() override;
    // Previews a local file; position >= 0 is restored. True when handled.
    bool UpdatePreviewWithFile(const QString& path, int displayPosition);
    bool UpdatePreviewWithURL(const QUrl& url);

    // Rich display / text only: wanted 1 text only, 0 rich, -1 the other.
    void ToggleTextOnly(int wanted = -1);
    bool TextOnlyToggleable() const { return mTextOnlyToggleable; }
    bool DisplayedAsTextOnly() const { return mDisplayAsTextOnly; }

    int CurrentPosition() const;
    void GoToPosition(int position);
    void GoToPage(int page, QPointF point);
    bool SearchablePreview() const;

    Pane CurrentPane() const { return mCurrentPane; }
    MorePDFView* PdfView() const;
    MoreWebView* WebView() const;
    MoreTextView* TextView() const;
    // The pane of a large plain text (instead of TextView).
    MoreLargeTextView* LargeTextView() const;
    MoreImageView* ImageView() const;
    MoreMovieView* MovieView() const;
    QProgressBar* WaitingView() const;
    QWidget* TargetPreview() const { return mTarget; }
    QString ErrorText() const;
    QString FilePath() const { return mFilePath; }
    QUrl URL() const { return mURL; }
    QPdfDocument* PdfDocument() const { return mPDFDoc.get(); }
    int32_t PendingContentTag() const { return mRequestMatchContentTag; }

    void PrintDocument();
    void OpenImage();
    void DetachFromSearchTabController();
    void Close();

    // Re-highlights the current pane for a new search text.
    void StartSearching();
    void GoToOccurrence(int index);
    int CurrentOccurrence() const { return mCurrentFoundWord; }
    const std::deque<WordPos>& FoundWordsPosition() const { return mFoundWordsPosition; }
    bool HighlightingDone() const;
    // A large text file is being read or shown (tests).
    bool TextLoading() const { return mTextLoad != nullptr; }
    // Hits coloured by each rich-text step so far (tests).
    const std::vector<int>& RichTextSteps() const { return mRichTextSteps; }
    // Temporary files of the current mail preview's parts, by content ID.
    const std::map<QString, QString>& QuickLookAttachmentFiles() const { return mQuickLookAttachmentFiles; }

    // Whether Alt (Option) is down at selection; tests replace it.
    std::function<bool()> mOptionKeyDown;

    // Texts of the error pane.
    static QString NoPreviewText();
    static QString MovedText();
    static QString NoReadAccessText();
    static QString DamagedText();
    static QString TextNotSentText();
    static QString OutOfDateText();
    static QString IndexBeingRebuiltText();

signals:
    // The highlighting of the shown document has ended.
    void highlightingFinished();

private:
    void BuildPanes();
    void InstallPreviewView(QWidget* pane, QWidget* target, Pane kind);
    void UpdatePreviewInit();
    void ShowError(const QString& text);
    void ShowWaiting();
    void ShowImage(const QImage& image);
    void ShowMovie(const QUrl& source);
    void ShowTextContent(const MatchContent& content, bool withMetadata);
    void ShowPlainText(const QString& text);
    void AddHistoryEntry(const QString& path, const QString& name, bool fromSearch);
    bool ShowFileByKind(const QString& path, bool& stopProgress);
    void ShowTextFile(const QString& path);
    // Large text files: read and decoded by a worker, its rows found there
    // too, and shown in the large-text pane: the head of the file first,
    // then the whole text. Its hits are found by a worker as well.
    void LoadTextFileInSteps(const QString& path);
    // A large text in hand: its rows are counted by a worker.
    void ShowLargeText(QString text);
    struct TextLoad;
    // Shows the empty large-text pane; the load to hand its text to.
    std::shared_ptr<TextLoad> StartLargeText();
    // Hands a text over from a worker with its rows (counted there); false
    // once the load is no longer wanted.
    static bool DeliverLargeText(const std::shared_ptr<TextLoad>& load, QString text, bool whole);
    void ReceivedLargeText(const std::shared_ptr<TextLoad>& load, QString text, LargeTextLines lines, bool whole);
    void FindLargeTextHits();
    void ReceivedLargeTextHits(const std::vector<Hit>& hits, const std::vector<Snippet>& snippets, bool last);
    void CancelTextLoad();
    bool ShowQuickLook(const QString& path, bool& stopProgress);
    void ResetQuickLookAttachments();
    QUrl ResolveAttachment(const QUrl& url);
    bool DisplayPDF(const QString& path, const QByteArray& data);
    void NewWebView();
    void WebPageLoaded();
    void AnimateProgress(bool on);

    // Highlighting.
    // contents: the view's text when known (else read from the view).
    void HighlightWordsInRichText(QString contents = QString());
    void HighlightNextFoundWordsInRichText();
    void FindMoreRichTextHits();
    // Marks the hits in and around the part of the text the view shows.
    void HighlightShownRichTextHits();
    void HighlightFoundWordsInNextPDFPage();
    void FindWordsInWebPage();
    void HighlightFoundWordsInNextWebBlock();
    void CancelSteps();
    void UndoHighlighting(QTextDocument* document, bool& started);
    // first: the hit opens the highlighting's undoable change (the others
    // join it).
    void ApplyHighlight(QTextCursor& cursor, const Hit& hit, bool first);

    PreviewSearchTab* mSearchTab;
    UserDefaults* mDefaults;
    OccurrencesController* mOccurrences = nullptr;
    HitFinder mFinder;

    QPointer<QWidget> mContainer;
    QWidget* mCurrentPreview = nullptr;
    QWidget* mTarget = nullptr;
    Pane mCurrentPane = Pane::kNone;
    MoreTextView* mTextView = nullptr;
    MoreLargeTextView* mLargeTextView = nullptr;
    MoreWebView* mHTMLView = nullptr;
    MorePDFView* mPDFView = nullptr;
    MoreImageView* mImageView = nullptr;
    MoreMovieView* mMovieView = nullptr;
    QLabel* mErrorField = nullptr;
    QWidget* mWaitingPreview = nullptr;
    QProgressBar* mWaitingProgress = nullptr;

    QString mFilePath;
    QUrl mURL;
    bool mDisplayAsTextOnly = false;
    bool mTextOnlyToggleable = false;
    bool mDontGoToFirstOccurrence = false;
    int mGoToDisplayPosition = -1;
    bool mDisableAddBookmark = false;

    int32_t mRequestMatchContentTag = 0;
    QString mRequestMatchContentPath;
    bool mRequestMatchContentWithMetadata = false;

    // Rich text: the hits found so far (kept while the text is shown), how
    // many of them are listed as occurrences, and which are marked in the
    // text (past the first kEagerHighlights, only those the view came to).
    std::vector<Hit> mRichTextFoundWords;
    QString mRichTextContents;
    size_t mRichTextFoundWordsHighlighted = 0;
    std::vector<bool> mRichTextHitMarked;
    // The highlighting's undoable change was opened.
    bool mRichTextChangeOpened = false;
    // The text is searched chunk by chunk as the steps need hits.
    qsizetype mRichTextSearchedTo = 0;
    bool mTextViewHighlightingStarted = false;
    bool mTextViewHighlightingFinished = false;
    std::vector<int> mRichTextSteps;
    // PDF.
    std::unique_ptr<QPdfDocument> mPDFDoc;
    int mPDFPagesHighlighted = 0;
    // Web: the next block to walk, the step's start.
    int mWebNextBlock = 0;
    bool mWebHighlightingStarted = false;
    QElapsedTimer mWebStepStart;

    // The worker loading a large text file, and the one finding its hits:
    // what each shares with the controller.
    std::shared_ptr<TextLoad> mTextLoad;
    std::shared_ptr<TextLoad> mHitSearch;

    // Deques: a text may have hundreds of thousands of hits, and a vector
    // that large would be copied whole on the event loop as it grows.
    std::deque<WordPos> mFoundWordsPosition;
    int mCurrentFoundWord = 0;
    QTimer mRichTimer;
    QTimer mShownHitsTimer;
    QTimer mPDFTimer;
    QTimer mWebTimer;

    std::map<QString, QuickLookAttachment> mQuickLookAttachments;
    std::map<QString, QString> mQuickLookAttachmentFiles;
};
