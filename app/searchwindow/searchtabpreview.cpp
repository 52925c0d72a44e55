// The search tab's side of the preview: its preview pane and information
// pane in the tab layout's preview part, the rows they show, and the content
// the index server sends, handed to the receivers that asked for it.

#include <QItemSelectionModel>
#include <QVBoxLayout>

#include <algorithm>

#include "app/preview/infoviewcontroller.h"
#include "app/preview/previewcontroller.h"
#include "app/preview/previewtab.h"
#include "app/searchwindow/matchestable.h"
#include "app/searchwindow/resultlistmodel.h"
#include "app/searchwindow/searchtabcontroller.h"
#include "app/shell/userdefaults.h"

// Both controllers are made before either learns of the other, since the link runs both ways.
// ClosePreview undoes the information pane's half before it deletes the preview controller.
void SearchTabController::BuildPreview(QWidget* pane)
{
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    mInfoViewController = new InfoViewController(this, pane);
    mPreviewController = new PreviewController(this, &mDefaults, this);
    mPreviewController->SetOccurrencesController(mInfoViewController);
    mInfoViewController->SetPreviewController(mPreviewController);
    layout->addWidget(mInfoViewController->GetView());
    layout->addWidget(mPreviewController->GetContainerView(), 1);
    // Needs a result table that already has its model: setting one later gives the view another
    // selection model, and this connection would stay with the old one.
    connect(mResultTable->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &SearchTabController::UpdatePreview);
    // A reload drops the selection without telling the selection model's
    // listeners: the preview follows.
    connect(mModel, &QAbstractItemModel::modelReset, this, &SearchTabController::UpdatePreview);
}

void SearchTabController::ClosePreview()
{
    // Bound preview tabs stay open without this tab.
    const std::vector<PreviewTabController*> bound = std::move(mPreviewTabs);
    mPreviewTabs.clear();
    // Walks the local list, so a tab that unregisters itself while detaching changes mPreviewTabs
    // and not the sequence being iterated.
    for (PreviewTabController* tab : bound)
        tab->DetachFromSearchTabController();
    if (mPreviewController) {
        // The information pane drops its pointer first, as the object behind it is about to be
        // deleted.
        mInfoViewController->SetPreviewController(nullptr);
        mPreviewController->Close();
        delete mPreviewController;
        mPreviewController = nullptr;
    }
}

void SearchTabController::RegisterContentReceiver(ContentReceiver* receiver)
{
    if (receiver && std::find(mContentReceivers.begin(), mContentReceivers.end(), receiver) == mContentReceivers.end())
        mContentReceivers.push_back(receiver);
}

void SearchTabController::UnregisterContentReceiver(ContentReceiver* receiver)
{
    mContentReceivers.erase(std::remove(mContentReceivers.begin(), mContentReceivers.end(), receiver),
                            mContentReceivers.end());
}

void SearchTabController::RegisterPreviewTab(PreviewTabController* tab)
{
    if (tab && std::find(mPreviewTabs.begin(), mPreviewTabs.end(), tab) == mPreviewTabs.end())
        mPreviewTabs.push_back(tab);
}

void SearchTabController::UnregisterPreviewTab(PreviewTabController* tab)
{
    std::erase(mPreviewTabs, tab);
}

// Gives the selected rows in ascending order, since the selection model promises none: rows picked
// as 7, 2, 5 come back as 2, 5, 7. Empty without a table or a selection model.
std::vector<int> SearchTabController::SelectedResultRows() const
{
    std::vector<int> rows;
    if (!mResultTable || !mResultTable->selectionModel())
        return rows;
    for (const QModelIndex& index : mResultTable->selectionModel()->selectedRows())
        rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    return rows;
}

void SearchTabController::UpdatePreview()
{
    const std::vector<int> rows = SelectedResultRows();
    // The preview shows one match: {4} gives row 4, while {} and {2, 5} both give -1.
    const int row = rows.size() == 1 ? rows.front() : -1;
    // Needed here too: a selection growing from {2, 5} to {2, 5, 7} keeps the row at -1, so
    // UpdatePreviewForRow can return before it reaches the information pane.
    if (mInfoViewController)
        mInfoViewController->UpdateInfo();
    UpdatePreviewForRow(row);
}

void SearchTabController::UpdatePreviewForRow(int row)
{
    if (!mPreviewController || row == mPreviewedRow)
        return;
    if (mInfoViewController)
        mInfoViewController->UpdateInfo();
    mPreviewedRow = row;
    mPreviewController->UpdatePreviewWithContents(nullptr, row);
}

// Takes contents until WBGetMatchContent returns false. Each one goes to the registered receivers
// together with its tag; nothing here picks a receiver by tag.
void SearchTabController::DeliverContent()
{
    if (!mSearch)
        return;
    int32_t tag = 0;
    const char* content = nullptr;
    const char* title = nullptr;
    const char* people = nullptr;
    const char* keywords = nullptr;
    const char* otherMetadata = nullptr;
    const char* tags = nullptr;
    while (WBGetMatchContent(mSearch, &tag, &content, &title, nullptr, &people, &keywords, &otherMetadata, &tags)) {
        // Null strings become empty ones, and the text is copied before the next call overwrites
        // the pointers.
        const MatchContent received{QString::fromUtf8(content ? content : ""),  QString::fromUtf8(title ? title : ""),
                                    QString::fromUtf8(people ? people : ""),    QString::fromUtf8(keywords ? keywords : ""),
                                    QString::fromUtf8(otherMetadata ? otherMetadata : ""), QString::fromUtf8(tags ? tags : "")};
        // A receiver may unregister while it takes the content.
        const std::vector<ContentReceiver*> receivers = mContentReceivers;
        // The copied list keeps the iteration valid, and the lookup in the live list skips a
        // receiver that left during an earlier delivery. One that registers meanwhile starts with
        // the next content.
        for (ContentReceiver* receiver : receivers)
            if (std::find(mContentReceivers.begin(), mContentReceivers.end(), receiver) != mContentReceivers.end())
                receiver->ReceivedContent(received, tag);
    }
    // Requests dropped with their index's connection get no text.
    const std::vector<ContentReceiver*> receivers = mContentReceivers;
    // Comes after the loop above, so content that has just arrived is not taken for dropped.
    for (ContentReceiver* receiver : receivers)
        if (std::find(mContentReceivers.begin(), mContentReceivers.end(), receiver) != mContentReceivers.end())
            receiver->CheckAwaitedContent();
}
