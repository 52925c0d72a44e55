#pragma once
// PreviewWindow: a detached window of preview tabs (PreviewTabController),
// one document each; the tab mechanics are TabbedWindow's. It has no toolbar of its own: the selected tab's
// toolbar is installed, and the title follows the selected tab's document
// (its path, else its label, else "Seeker"). Openers suspend the title and
// toolbar updates while they fill a tab, so the finished tab shows once.
// Tabs are cycled, closed, moved to a new window, dragged between preview
// windows (never into a search window: their own MIME type) or out into a
// new one; a window left without tabs closes itself.
//
// PreviewWindows keeps the application's open preview windows in creation
// order: it chooses the window a document goes to (the placement policy of
// "OpenDocumentsInTabs"), forgets closed windows and merges them all into
// the first. It is also the entry point of everyone who opens a document
// in a preview window (OpenFile, OpenURL, OpenResult).
//
// Main thread only. The windows own their tabs; the list owns the windows.

#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <vector>

#include "app/shell/tabbedwindow.h"

class PreviewTabController;
class PreviewWindows;
class QMimeData;
class PreviewSearchTab;
class UserDefaults;

class PreviewWindow : public TabbedWindowOf<PreviewWindow, PreviewTabController> {
    Q_OBJECT
public:
    // The MIME type of dragged preview tabs.
    static constexpr char kPreviewTabMimeType[] = "application/x-wimbrel-preview-tab";

    // owner: the list the window belongs to (may be null).
    PreviewWindow(UserDefaults* defaults, PreviewWindows* owner = nullptr);
    ~PreviewWindow() override;

    // A new empty tab at the end, selected; bound to the search tab when
    // one is given.
    PreviewTabController* NewTabWithSearchTabController(PreviewSearchTab* searchTab);
    PreviewTabController* SelectedPreviewTabController() const;

    // Title and toolbar updates: nested suspends; the last resume updates
    // once; a resume without a suspend does nothing.
    void SuspendSettingWindowTitleAndToolbar();
    void ResumeSettingWindowTitleAndToolbar();
    void UpdateWindowTitleAndToolbar();
    // Updates actually made (tests).
    int TitleAndToolbarUpdates() const { return mTitleAndToolbarUpdates; }

    // Commands: the tab commands, and "saveDocumentAs:" and
    // "printDocument:" to the selected tab.
    bool ValidateMenuItem(const QString& command, QString* title = nullptr) const override;
    void PerformCommand(const QString& command) override;
    static bool AcceptsTabDrop(const QMimeData* data);

protected:
    void AttachTab(QObject* tab, int index) override;
    void DetachTab(QObject* tab) override;
    void TabClosing(QObject* tab) override;
    void TabsChanged() override;
    void SelectionChanged() override;
    TabbedWindow* NewWindowForTab() override;
    void MergeWindows() override;

private:
    void TakeToolbarBack();

    UserDefaults* mDefaults;
    QPointer<PreviewWindows> mOwner;
    QPointer<QWidget> mInstalledToolbar;
    int mSuspendUpdateWindowTitleAndToolbar = 0;
    bool mNeedUpdateWindowTitleAndToolbar = false;
    int mTitleAndToolbarUpdates = 0;
};

class PreviewWindows : public QObject {
    Q_OBJECT
public:
    explicit PreviewWindows(UserDefaults* defaults);
    ~PreviewWindows() override;

    // The application's list (the last made that still lives), or null.
    static PreviewWindows* Shared();

    // reuse: the most recent window (brought to the front) when there is
    // one; else a new window, shown.
    PreviewWindow* NewOrExistingPreviewWindowController(bool reuse);
    // The placement policy of "OpenDocumentsInTabs" for one document of a
    // batch (notFirstOfBatch false for the first), reversed by Control
    // (Meta) with "OpenDocumentsInTabsReverseOnControlKey".
    PreviewWindow* NewOrExistingPreviewWindowControllerForMultipleDocs(bool notFirstOfBatch);
    // Forgets a window (closing it when still open).
    void ClosePreviewWindow(PreviewWindow* window);
    // The tabs of every open preview window go, in order, to the first.
    void MergePreviewWindows();
    const std::vector<std::unique_ptr<PreviewWindow>>& Windows() const { return mPreviewWindows; }

    // Opening documents: a window by the placement policy, a new tab filled
    // while the window's updates are suspended, then the window shown; a
    // document that cannot be shown leaves no tab behind (null returned).
    // searchText: the words to highlight (empty: the find text).
    PreviewTabController* OpenFile(const QString& path, bool notFirstOfBatch, const QString& searchText = QString());
    PreviewTabController* OpenURL(const QUrl& url, bool notFirstOfBatch, const QString& searchText = QString());
    // A result row of a search tab, bound to it (its content comes from
    // the tab's search); the search tab's text is highlighted.
    PreviewTabController* OpenResult(PreviewSearchTab* searchTab, int row, bool notFirstOfBatch,
                                     const QString& searchText);

    // The find text shared by the application (the last searched words).
    static QString FindText();
    static void SetFindText(const QString& text);

    // The keyboard modifiers of the event being handled; tests replace it.
    std::function<Qt::KeyboardModifiers()> mModifiers;

private:
    PreviewTabController* Open(bool notFirstOfBatch, const QString& searchText,
                               const std::function<bool(PreviewTabController*)>& fill,
                               PreviewSearchTab* searchTab = nullptr);

    UserDefaults* mDefaults;
    std::vector<std::unique_ptr<PreviewWindow>> mPreviewWindows;
};

// Whether a document opened from the results goes to the most recent
// preview window, by "OpenDocumentsInTabs": 0 only when reversed (Control
// held with "OpenDocumentsInTabsReverseOnControlKey" set), 2 for the
// documents after the first of a batch unless reversed, 3 unless reversed,
// any other value never.
bool ReusePreviewWindow(long long openDocumentsInTabs, bool notFirstOfBatch, bool reversed);
