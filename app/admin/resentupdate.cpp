#include "app/admin/resentupdate.h"

#include <QCoreApplication>
#include <QPointer>

#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"
#include "client/wimbrelsearchadmin.h"

namespace {

// The collection of the index of source; its handle is looked at only while
// the source lives.
WBCollectionRef CollectionOfIndex(WBSourceRef source, bool* gone)
{
    *gone = !_WBValidateSource(source);
    if (*gone)
        return nullptr;
    WBSourceInfos infos{};
    WBGetSourceInfos(source, &infos);
    return _WBValidateCollection(infos.collection);
}

}  // namespace

void ResentUpdate::Restart(CollectionOf collectionOf, AfterSend afterSend)
{
    mCollectionOf = std::move(collectionOf);
    mAfterSend = std::move(afterSend);
    mTag = 0;
    mLost = false;
    mSentAgain = false;
    StopWaitingForLogin();
}

void ResentUpdate::Send(CollectionOf collectionOf, AfterSend afterSend)
{
    Restart(std::move(collectionOf), std::move(afterSend));
    SearchCenterController* app = SearchCenterController::SharedInstance();
    bool gone = false;
    WBCollectionRef collection = mCollectionOf ? mCollectionOf(&gone) : nullptr;
    if (!app || !collection) {
        Done();
        return;
    }
    SendTo(*app, collection);
}

ResentUpdate& ResentUpdate::OfIndex(SearchCenterController& app, WBSourceRef source)
{
    for (ResentUpdate* child : app.findChildren<ResentUpdate*>(Qt::FindDirectChildrenOnly))
        if (child->mIndex == source)
            return *child;
    auto* update = new ResentUpdate(&app);
    update->mIndex = source;
    return *update;
}

void ResentUpdate::SendToIndexOf(WBSourceRef source)
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (!app || !source)
        return;
    OfIndex(*app, source).Send([source](bool* gone) { return CollectionOfIndex(source, gone); });
}

void ResentUpdate::Follow(WBSourceRef index, WBCollectionRef collection, int32_t tag)
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (!app || !_WBValidateSource(index) || tag == 0)
        return;
    ResentUpdate& update = OfIndex(*app, index);
    update.Restart([index](bool* gone) { return CollectionOfIndex(index, gone); }, {});
    update.mTag = tag;
    // Its connection may have ended already: then told lost at once.
    app->Dispatcher().SetCollectionListener(&update, collection, tag);
}

void ResentUpdate::SendTo(SearchCenterController& app, WBCollectionRef collection)
{
    mTag = WBUpdateIndex(collection);
    if (mTag != 0)
        app.Dispatcher().SetCollectionListener(this, collection, mTag);
    if (mAfterSend)
        mAfterSend(app, collection);
    if (mTag == 0)
        Done();
}

void ResentUpdate::ListenCollection(WBCollectionRef, int32_t tag, bool success)
{
    if (tag == 0 || tag != mTag)
        return;
    mTag = 0;
    emit answered(success);
    Done();
}

void ResentUpdate::CollectionCommandLost(WBCollectionRef collection, int32_t tag)
{
    if (tag == 0 || tag != mTag)
        return;
    // Its answer came before the end, not taken yet: it was not lost.
    bool success = false;
    if (WBTakeCommandAnsweredAtItsEnd(collection, tag, &success)) {
        ListenCollection(collection, tag, success);
        return;
    }
    mTag = 0;
    if (mSentAgain) {
        // Told before the alert: an update sent from inside it is a new one,
        // and may be done (this object freed) before the alert is answered.
        emit droppedAfterLosses();
        const QPointer<ResentUpdate> self(this);
        RunAlertPanelWithStyleAndDefaultButton(kAlertWarning,
                                               QCoreApplication::translate("PrefsUpdate", "An error occured"),
                                               QString(), QCoreApplication::translate("Default", "OK"), QString(),
                                               QString(), 1);
        if (self)
            Done();
        return;
    }
    mLost = true;
    // Once every loss of this idle step is told: what was sent behind the
    // update ends with it.
    QMetaObject::invokeMethod(this, &ResentUpdate::SendAgainWhenLoggedIn, Qt::QueuedConnection);
}

void ResentUpdate::SendAgainWhenLoggedIn()
{
    SearchCenterController* app = SearchCenterController::SharedInstance();
    if (!app || !mLost) {
        StopWaitingForLogin();
        return;
    }
    bool gone = false;
    WBCollectionRef collection = mCollectionOf ? mCollectionOf(&gone) : nullptr;
    if (gone) {
        mLost = false;
        StopWaitingForLogin();
        Done();
        return;
    }
    if (!collection) {
        // Not logged in again yet.
        if (!mLoginWait)
            mLoginWait =
                connect(app, &SearchCenterController::sourceChanged, this, &ResentUpdate::SendAgainWhenLoggedIn);
        return;
    }
    StopWaitingForLogin();
    mLost = false;
    mSentAgain = true;
    SendTo(*app, collection);
}

void ResentUpdate::StopWaitingForLogin()
{
    if (mLoginWait) {
        disconnect(mLoginWait);
        mLoginWait = {};
    }
}

void ResentUpdate::Done()
{
    if (mIndex && !mLost && mTag == 0) {
        mIndex = nullptr;  // not found again by SendToIndexOf
        deleteLater();
    }
}
