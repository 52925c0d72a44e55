#pragma once
// ResentUpdate: an index update sent for the user, followed until its
// answer. Lost with the index's connection (the connection ended before the
// answer was taken), it is sent again at the index's next login, looked for
// on each change of a source and never by polling, once: lost again, the
// user is told that it failed and it is dropped, so that an index that ends
// on it is not sent it at each of its starts. Main thread only; needs the
// application controller (its dispatcher and its source changes).

#include <QMetaObject>
#include <QObject>

#include <cstdint>
#include <functional>

#include "app/shell/commandlisteners.h"
#include "client/wimbrelsearch.h"

class SearchCenterController;

class ResentUpdate : public QObject, public CommandResultListener {
    Q_OBJECT
public:
    // The index's collection now: null while it is not logged in as
    // administrator. gone: the index itself went away (nothing to wait for).
    using CollectionOf = std::function<WBCollectionRef(bool* gone)>;
    // Called right after each sending (the first and the one again).
    using AfterSend = std::function<void(SearchCenterController&, WBCollectionRef)>;

    explicit ResentUpdate(QObject* parent = nullptr) : QObject(parent) {}

    // Sends the update to the index's collection (nothing when it has none),
    // forgetting the one followed before.
    void Send(CollectionOf collectionOf, AfterSend afterSend = {});
    // The update of the index of source, for a window that may go before
    // its answer: followed by an object of the application controller, one
    // per index (sent again, it follows the last one), freed once done.
    static void SendToIndexOf(WBSourceRef source);
    // The same for an update sent by the client library's update queue
    // (Update All): followed from its tag on.
    static void Follow(WBSourceRef index, WBCollectionRef collection, int32_t tag);

    // Lost, and waiting for the index's login to be sent again.
    bool Lost() const { return mLost; }

    void ListenCollection(WBCollectionRef collection, int32_t tag, bool success) override;
    void CollectionCommandLost(WBCollectionRef collection, int32_t tag) override;

signals:
    void answered(bool success);
    // Lost twice: reported, and not sent again.
    void droppedAfterLosses();

private:
    // The object following the updates of the index of source.
    static ResentUpdate& OfIndex(SearchCenterController& app, WBSourceRef source);
    // Forgets the update followed before.
    void Restart(CollectionOf collectionOf, AfterSend afterSend);
    void SendTo(SearchCenterController& app, WBCollectionRef collection);
    // Sends again what was lost when the index is logged in; else waits for
    // the next change of a source.
    void SendAgainWhenLoggedIn();
    void StopWaitingForLogin();
    // Nothing left to follow: an object of SendToIndexOf goes.
    void Done();

    CollectionOf mCollectionOf;
    AfterSend mAfterSend;
    WBSourceRef mIndex = nullptr;  // the index of SendToIndexOf
    int32_t mTag = 0;
    bool mLost = false;
    bool mSentAgain = false;
    QMetaObject::Connection mLoginWait;
};
