#pragma once
// The windows the result actions show when nothing better is installed:
// QuickLookPanel, the floating panel that previews a list of files one at a
// time (previous / next), and DetachedPreviewWindow, a plain window that
// previews one result row of a search tab.
//
// Both are top-level widgets deleted when closed. Main thread only.

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <memory>

class PreviewController;
class QLabel;
class QToolButton;
class SearchTabController;
class UserDefaults;

class QuickLookPanel : public QWidget {
    Q_OBJECT
public:
    // The open panel, or null.
    static QuickLookPanel* Instance() { return sPanel; }
    // The panel (made when none is open) showing the files from the first.
    static QuickLookPanel* ShowURLs(const QList<QUrl>& urls);
    static bool IsOpen() { return sPanel && sPanel->isVisible(); }
    static void ClosePanel();

    const QList<QUrl>& URLs() const { return mURLs; }
    int CurrentIndex() const { return mIndex; }
    void ShowIndex(int index);
    PreviewController* Preview() const { return mPreview.get(); }
    QToolButton* PreviousButton() const { return mPrevious; }
    QToolButton* NextButton() const { return mNext; }

protected:
    // Deleted later: a panel asked for meanwhile is a new one.
    void closeEvent(QCloseEvent* event) override;

private:
    QuickLookPanel();
    ~QuickLookPanel() override;

    static QuickLookPanel* sPanel;
    std::unique_ptr<PreviewController> mPreview;
    QList<QUrl> mURLs;
    int mIndex = -1;
    QLabel* mTitle;
    QToolButton* mPrevious;
    QToolButton* mNext;
};

class DetachedPreviewWindow : public QWidget {
    Q_OBJECT
public:
    // Shows row of tab, its hits highlighted; the tab must outlive the
    // window or call Detach first.
    DetachedPreviewWindow(SearchTabController& tab, UserDefaults& defaults, int row, const QString& highlight);
    ~DetachedPreviewWindow() override;

    PreviewController* Preview() const { return mPreview.get(); }
    // The tab goes away: the preview keeps what it shows.
    void Detach();

private:
    std::unique_ptr<PreviewController> mPreview;
};
