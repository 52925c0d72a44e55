#pragma once
// IndexUpdateCommands: the application's commands that make indexes re-read
// their locations: update every running index (at most a limit at a time),
// abort those updates, update one folder chosen on the selected server,
// update the administrable index and follow its status, and rebuild the
// index at the next start. The indexers do the work; this only sends the
// client library's requests and reports problems. One per application
// controller; main thread only.

#include <QObject>

#include <cstdint>
#include <functional>

#include "app/admin/resentupdate.h"
#include "app/shell/commandlisteners.h"
#include "client/wimbrelsearch.h"

class CPreferences;
class MenuModel;
class SearchCenterController;

class IndexUpdateCommands : public QObject, public CommandResultListener {
    Q_OBJECT
public:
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
    // Update Index's update lost with its connection is sent again once at
    // the index's next login (ResentUpdate; lost again, its follow-up
    // ends); a status of its follow-up lost so is asked again there (looked
    // for on each change of a source, never by polling) until answered.
    void CollectionCommandLost(WBCollectionRef collection, int32_t tag) override;
    // Starts the application again and quits it; tests replace it.
    static std::function<void()> sRelaunch;

    int32_t FirstStatusTag() const { return mUpdateIndexFirstGetStatusCommandTag; }
    int32_t SecondStatusTag() const { return mUpdateIndexSecondGetStatusCommandTag; }

private:
    // The first status of the follow-up, right behind each sending of the
    // update.
    void AskFirstStatus(SearchCenterController& app, WBCollectionRef collection);
    // Asks the lost status again when an index is logged in; else waits
    // for the next change of a source.
    void AskLostStatusAgain();
    void StopWaitingForLogin();

    ResentUpdate mUpdate;
    int32_t mUpdateIndexFirstGetStatusCommandTag = 0;
    int32_t mUpdateIndexSecondGetStatusCommandTag = 0;
    // The follow-up's tag to replace with the status asked again; null: none.
    int32_t* mLostStatus = nullptr;
    QMetaObject::Connection mLoginWait;
};
