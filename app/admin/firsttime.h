#pragma once
// FirstTime: the first-run assistant. It asks for the folders of the local
// index, adds them to the index's locations and shows the progress of the
// first indexing until the indexer is idle with a newer update date (or the
// user starts searching). It returns at once when the application runs no
// local index, when it ran before (unless forced), and when the index
// already has an enabled location; the three first-run defaults are set.
//
// Main thread only. The client library runs through the application's idle
// steps while the dialogs are up.

#include <QObject>
#include <QString>
#include <QStringList>

#include "client/wimbrelsearch.h"

class QDialog;
class QLabel;
class QListWidget;
class QProgressBar;
class QPushButton;
class UserDefaults;

class FirstTime : public QObject {
    Q_OBJECT
public:
    FirstTime(WBSearchCenterRef center, UserDefaults& defaults, bool shouldHaveLocalIndexer);
    ~FirstTime() override;

    void RunFirstTime(bool force);
    // The first indexing's progress was shown (and is over).
    bool ProgressShown() const { return mProgressShown; }
    // Without the welcome window: waits for the local server's index (the
    // progress window shows it starting), makes the folders its
    // locations and shows the first indexing.
    void IndexFolders(const QStringList& folders);

    // Texts of the progress window for a status record (table
    // "IndexingProgress"), open for tests.
    static QString ProgressTitle(const WBIndexingProgress& progress, const QString& folderName);
    static QString ProgressCaption(const WBIndexingProgress& progress);
    // Whether the progress loop ends: idle, disk full or not connected, with
    // a newer update date than the one noted, or disk full.
    static bool ProgressEnds(const WBIndexingProgress& progress, int32_t notedUpdateDate);

    // Actions of the two windows.
    void skip();
    void index();
    void quit();
    void closeProgress();
    // Adds a folder to the welcome window's table.
    void AddFolder(const QString& path);
    void filesTableChanged();

    // Outlets (built on first use).
    QDialog* mWelcomeWnd = nullptr;
    QLabel* mWelcomeTitle = nullptr;
    QLabel* mWelcomeText2 = nullptr;
    QListWidget* mWelcomeFilesTable = nullptr;
    QPushButton* mSelectFolderButton = nullptr;
    QPushButton* mIndexButton = nullptr;
    QDialog* mProgressWnd = nullptr;
    QLabel* mProgressTitle = nullptr;
    QProgressBar* mProgressBar = nullptr;
    QLabel* mProgressCaption = nullptr;
    bool mSkipping = false;

private:
    void BuildWelcome();
    void BuildProgress();
    void SetFirstTimeFlags();
    bool HasEnabledLocation(WBCollectionRef collection) const;
    void AddLocations(WBCollectionRef collection, const QStringList& folders);
    void RunProgress(WBCollectionRef collection, const QString& folderName, int32_t notedUpdateDate);
    void ShowProgress(const WBIndexingProgress& progress, const QString& folderName);

    WBSearchCenterRef mCenter;
    UserDefaults& mDefaults;
    bool mShouldHaveLocalIndexer;
    bool mProgressDone = false;
    bool mProgressShown = false;
    bool mAborted = false;
};
