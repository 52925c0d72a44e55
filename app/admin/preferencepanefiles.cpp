#include "app/admin/preferencepanefiles.h"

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
    mIndexedLocationController->LoadCollection(mCollection, nullptr);
}

void PreferencePaneFiles::ApplyChanges()
{
    // Settings that were never read are not sent: they would empty the
    // index's locations.
    if (!mCollection || !mIndexedLocationController->AllowApplyChanges())
        return;
    // Nothing is sent unless edited here: the locations as read would undo
    // what another administrator changed since.
    if (!mIndexedLocationController->ApplyChangesForCollection(mCollection))
        return;
    WBSetCollectionSettings(mCollection);
    mIndexedLocationController->EditsSent();
}

void PreferencePaneFiles::BlackListOpen()
{
    mIndexedLocationController->BlackListOpen();
}
