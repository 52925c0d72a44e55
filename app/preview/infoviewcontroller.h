#pragma once
// InfoViewController: the search tab's information pane. It shows the
// selected results' path (one path, or the common folder of several
// followed by an ellipsis), kind ("%@ items" for several), dates and summed
// size, and is the occurrences controller of the tab's preview: the
// occurrences pop-up ("current/count", "-" when none) with previous and next
// buttons. Main thread only; the search tab outlives the pane.

#include <QObject>
#include <QPointer>
#include <QString>

#include <deque>
#include <vector>

#include "app/preview/occurrencescontroller.h"
#include "app/widgets/formatters.h"

class GenericPathControl;
class PreviewController;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QToolButton;
class QWidget;
class PreviewSearchTab;

class InfoViewController : public QObject, public OccurrencesController {
    Q_OBJECT
public:
    InfoViewController(PreviewSearchTab* tab, QWidget* parent);

    QWidget* GetView() const { return mInfoView; }
    void SetPreviewController(PreviewController* preview);
    // Fills the pane from the tab's selected rows.
    void UpdateInfo();

    // The pane's texts (tests and the window's validation).
    QString PathText() const;
    GenericPathControl* PathControl() const { return mInfoPath; }
    // The path control shows a file URL (the path up to a clicked
    // component is revealed in the file manager) or a plain server path.
    bool PathIsURL() const;
    // Reveals the path up to the component at that character of the text.
    void ClickOnPath(int characterIndex);
    QString KindText() const;
    QString SizeText() const;
    QString CreatedText() const;
    QString ModifiedText() const;
    QString OccurrencesTitle() const;
    int OccurrenceCount() const { return static_cast<int>(mOccurrences.size()); }
    const std::deque<Snippet>& Occurrences() const { return mOccurrences; }
    int CurrentOccurrence() const { return mOccurrencesCurrent; }
    bool CanGoToNextOccurrence() const;
    bool CanGoToPreviousOccurrence() const;
    QPushButton* OccurrencesButton() const { return mOccurrencesBtn; }
    QToolButton* PreviousButton() const { return mPreviousOccurrenceBtn; }
    QToolButton* NextButton() const { return mNextOccurrenceBtn; }
    bool ProgressRunning() const { return mProgressRunning; }

    // Adds the occurrences not yet in the pop-up's menu (done as it opens):
    // each shows its snippet with the hit on its term's colour.
    void FillOccurrencesMenu();
    QMenu* OccurrencesMenu() const { return mOccurrencesMenu; }
    // The snippet of an occurrence as rich text.
    static QString SnippetHTML(const Snippet& snippet);

    void GoTo(int menuIndex);
    void GoToNextOccurrence();
    void GoToPreviousOccurrence();

    // The folder shared by two paths' texts, cut after its last "/", with
    // an ellipsis (for the path of several rows).
    static QString CommonPathText(const QString& soFar, const QString& path);

    // OccurrencesController
    void AnimateProgress(bool on) override;
    void ClearOccurrencesList() override;
    void UpdateOccurrencesWidgets(int current) override;
    void AddOccurrence(const Snippet& snippet, int page, QPointF point) override;
    void SetTOCRoot(QPdfDocument*) override {}
    void ResetHits() override {}
    void AddHitForTOCItemForPage(int, QPointF) override {}
    void ReloadTOC() override {}
    void HighlightTOCItemForPage(int, QPointF, bool, bool) override {}
    void SetPreviewTitle(const QString&) override {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void BuildView(QWidget* parent);
    void GoToOccurrence();
    // The kind, size and dates on the line under the path, or on two lines
    // when the view is too narrow for one (or always, with force).
    void ArrangeInfoFields(bool force);

    PreviewSearchTab* mSearchTab;
    QPointer<PreviewController> mPreviewController;
    FileSizeFormatter mFileSizeFormatter;
    QWidget* mInfoView = nullptr;
    class QGridLayout* mInfoGrid = nullptr;
    class QHBoxLayout* mOccurrencesLayout = nullptr;
    enum class Arrangement { kOneLine, kTwoColumns, kOneFieldALine };
    Arrangement mInfoArrangement = Arrangement::kOneLine;
    GenericPathControl* mInfoPath = nullptr;
    QLabel* mInfoKind = nullptr;
    QLabel* mInfoDateCreated = nullptr;
    QLabel* mInfoDateModified = nullptr;
    QLabel* mInfoSize = nullptr;
    QPushButton* mOccurrencesBtn = nullptr;
    QMenu* mOccurrencesMenu = nullptr;
    QToolButton* mPreviousOccurrenceBtn = nullptr;
    QToolButton* mNextOccurrenceBtn = nullptr;
    QProgressBar* mProgress = nullptr;
    // A deque: a vector of many hits would be copied whole as it grows.
    std::deque<Snippet> mOccurrences;
    int mOccurrencesCurrent = 0;
    bool mProgressRunning = false;
};
