#pragma once
// IndexUpdateCommands: the application's commands that make indexes re-read
// their locations: update every running index (at most a limit at a time),
// abort those updates, update one folder chosen on the selected server,
// update the administrable index and follow its status, and rebuild the
// index at the next start. The indexers do the work; this only sends the
// client library's requests and reports problems. One per application
// controller; main thread only.

#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>

#include "app/shell/commandlisteners.h"
#include "client/wimbrelsearch.h"

class CPreferences;
class MenuModel;

class IndexUpdateCommands : public QObject, public CommandResultListener {
    Q_OBJECT
public:
    // While a status lost with its connection waits for the index's next
    // login, it is tried again this often.
    static constexpr int kAskAgainMilliseconds = 1000;

    explicit IndexUpdateCommands(QObject* parent = nullptr);

    // The number of indexes updated at once: MaxConcurrentIndexUpdates from
    // the first domain that has it, when it is a number; else the cores.
    static int32_t UpdateLimit(const CPreferences& wimbrel, const CPreferences& wimbrelPro, int32_t cores);

    // Adds the commands to the Indexing menus and connects them.
    void InstallMenuItems(MenuModel& menus);

    void UpdateRunningIndices();
    void AbortUpdateRunningIndices();
    // showInvisible: the Option key was held.
    void UpdateFolder(bool showInvisible);
    void UpdateIndex();
    void RebuildIndex();
    void ListenCollection(WBCollectionRef collection, int32_t tag, bool success) override;
    // A status of the update's follow-up lost with its connection is asked
    // again of the index's next login.
    void CollectionCommandLost(WBCollectionRef collection, int32_t tag) override;
    // Starts the application again and quits it; tests replace it.
    static std::function<void()> sRelaunch;

    int32_t FirstStatusTag() const { return mUpdateIndexFirstGetStatusCommandTag; }
    int32_t SecondStatusTag() const { return mUpdateIndexSecondGetStatusCommandTag; }

private:
    void AskLostStatusAgain();

    int32_t mUpdateIndexFirstGetStatusCommandTag = 0;
    int32_t mUpdateIndexSecondGetStatusCommandTag = 0;
    // The follow-up's tag to replace with the status asked again; null: none.
    int32_t* mLostStatus = nullptr;
    QTimer mAskAgainTimer;
};
