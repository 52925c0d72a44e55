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

#include "app/shell/commandlisteners.h"
#include "client/wimbrelsearch.h"

class CPreferences;
class MenuModel;
class SearchCenterController;

class IndexUpdateCommands : public QObject, public CommandResultListener {
    Q_OBJECT
public:
    explicit IndexUpdateCommands(QObject* parent = nullptr) : QObject(parent) {}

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
    // Update Index's update or a status of its follow-up lost with its
    // connection is sent again at the index's next login (looked for on
    // each change of a source, never by polling): the update once (lost
    // again, it is reported as an error and its follow-up ends), a status
    // until it is answered.
    void CollectionCommandLost(WBCollectionRef collection, int32_t tag) override;
    // Starts the application again and quits it; tests replace it.
    static std::function<void()> sRelaunch;

    int32_t FirstStatusTag() const { return mUpdateIndexFirstGetStatusCommandTag; }
    int32_t SecondStatusTag() const { return mUpdateIndexSecondGetStatusCommandTag; }

private:
    // The update, then the first status of its follow-up.
    void SendUpdate(SearchCenterController& app, WBCollectionRef collection);
    // Sends again what was lost when an index is logged in; else waits for
    // the next change of a source.
    void AskLostAgain();
    void StopWaitingForLogin();

    int32_t mUpdateTag = 0;
    int32_t mUpdateIndexFirstGetStatusCommandTag = 0;
    int32_t mUpdateIndexSecondGetStatusCommandTag = 0;
    // The update was lost and is to be sent again; it was sent again once.
    bool mUpdateLost = false;
    bool mUpdateSentAgain = false;
    // The follow-up's tag to replace with the status asked again; null: none.
    int32_t* mLostStatus = nullptr;
    QMetaObject::Connection mLoginWait;
};
