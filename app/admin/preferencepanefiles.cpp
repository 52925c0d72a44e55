#include "app/admin/preferencepanefiles.h"

#include <QScopedValueRollback>
#include <QVBoxLayout>

#include "app/admin/indexedlocations.h"
#include "app/shell/searchcentercontroller.h"

PreferencePaneFiles::PreferencePaneFiles(Preferences* preferences) : PreferencePane(preferences)
{
    mView = new QWidget;
    mView->setObjectName("PreferencesFiles");
    mIndexedLocationController = new IndexedLocationController(mView);
    auto* layout = new QVBoxLayout(mView);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mIndexedLocationController);
    mView->setMinimumSize(640, 420);
}

void PreferencePaneFiles::Load()
{
    WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    mCollection = center ? WBGetUniqueCollection(center) : nullptr;
    mIndex = WBGetCollectionSource(mCollection);
    mIndexedLocationController->LoadCollection(mCollection, nullptr);
}

void PreferencePaneFiles::ApplyChanges()
{
    // Settings that were never read are not sent: they would empty the
    // index's locations.
    if (!mCollection || !mIndexedLocationController->AllowApplyChanges())
        return;
    if (mApplying)
        return;
    const QScopedValueRollback applying(mApplying, true);
    // The handle read at the load ends with the index's login (its culler
    // restarted): the edits go to its next login's.
    if (const WBCollectionRef current = CurrentCollectionOf(mCollection, mIndex))
        mCollection = current;
    // Nothing is sent unless edited here, and then only the edits, into
    // the locations read again: the locations as read would undo what
    // another administrator changed since.
    using Apply = IndexedLocationController::Apply;
    const Apply written = mIndexedLocationController->ApplyChangesForCollection(mCollection);
    if (written == Apply::kUnchanged)
        return;
    if (written == Apply::kWritten && WBSetCollectionSettings(mCollection) != 0)
        mIndexedLocationController->EditsSent();
    else
        AlertEditsNotSent(mPreferences && mPreferences->Closing() ? UnsentEdits::kDropped
                                                                  : UnsentEdits::kApplyAgain);
}

void PreferencePaneFiles::BlackListOpen()
{
    mIndexedLocationController->BlackListOpen();
}
