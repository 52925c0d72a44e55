// The search window's toolbar and its templates pop-up.

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QMenu>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>

#include "app/searchwindow/searchtabcontroller.h"
#include "app/searchwindow/searchwindow.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/userdefaults.h"
#include "app/widgets/projectimages.h"
#include "client/bookmarks.h"

namespace {

constexpr const char* kFlexibleSpace = ToolbarItems::kFlexibleSpace;
constexpr const char* kSpace = ToolbarItems::kSpace;
constexpr int kTemplatesList = 1;
constexpr int kSpaceWidth = 12;

QString ToolbarText(const char* key)
{
    return QCoreApplication::translate("Toolbar", key);
}

// Labels and tooltips are kept as source strings: the table is filled at program start, before a
// translator can be installed. SetupToolbar translates them when it makes the actions.
struct ItemLook {
    const char* identifier;
    const char* label;
    const char* tooltip;
    QStyle::StandardPixmap icon;
};
const ItemLook kItems[] = {
    {"IndexStatusItemID", "Index Status", "Toggle Index Status", QStyle::SP_BrowserReload},
    {"QuickLookMatchItemID", "Quick Look", "Toggle Quick Look", QStyle::SP_FileDialogContentsView},
    {"OpenMatchItemID", "Open", "Open", QStyle::SP_DialogOpenButton},
    {"RevealMatchItemID", "Show in File Manager", "Show the file in the file manager", QStyle::SP_DirOpenIcon},
    {"PreviewMatchItemID", "Preview", "Toggle preview", QStyle::SP_FileDialogDetailedView},
    {"DetachMatchItemID", "View", "View in Seeker", QStyle::SP_TitleBarNormalButton},
    {"MoveToTrashItemID", "Trash", "Move to Trash", QStyle::SP_TrashIcon},
};

// Asks for the list on each call, so filling the menu and running a template both see the current
// one. Null without a search center, which callers have to test for.
std::vector<WBBookmark*>* Templates(WBSearchCenterRef center)
{
    return center ? static_cast<std::vector<WBBookmark*>*>(WBGetBookmarks(center, kTemplatesList)) : nullptr;
}

} // namespace

// The zoom items are left out: a search window has nothing they could
// zoom (the detached preview windows have their own).
QStringList SearchWindow::DefaultToolbarItems()
{
    // The order here becomes the order on the bar. MoveToTrashItemID is absent because it starts
    // out hidden; SetupToolbar inserts it separately.
    return {"SourcesItemID",      "TemplateItemID",     "IndexStatusItemID", kFlexibleSpace, "DetachMatchItemID",
            "OpenMatchItemID",    "RevealMatchItemID",  kSpace,              "QuickLookMatchItemID",
            "PreviewMatchItemID", kFlexibleSpace};
}

// What the toolbar's context menu offers and SetToolbarItemVisible accepts. The spaces are not in
// it, so the user cannot switch them.
QStringList SearchWindow::AllowedToolbarItems()
{
    return {"SourcesItemID",        "TemplateItemID",  "IndexStatusItemID", "DetachMatchItemID",
            "QuickLookMatchItemID", "OpenMatchItemID", "RevealMatchItemID", "MoveToTrashItemID",
            "PreviewMatchItemID"};
}

// The order of the steps counts: the toolbar comes first because the pop-up buttons take their
// icon size from it, the buttons come before the loop that adds them, and visibility is applied
// last, once mToolbarItems holds the items.
void SearchWindow::SetupToolbar()
{
    mToolbar = ToolbarItems::NewToolbar(QLatin1String(kToolbarIdentifier), ToolbarText("Toolbar"), this);
    connect(mToolbar, &QToolBar::customContextMenuRequested, this, &SearchWindow::ShowToolbarMenu);
    addToolBar(Qt::TopToolBarArea, mToolbar);

    mTemplatesMenu = new QMenu(this);
    mTemplatesMenu->setObjectName(QStringLiteral("mTemplatesMenu"));
    // This separator is a boundary: the actions above it are templates, replaced by
    // FillTemplatesMenu at each opening, while it and those below stay.
    mTemplatesFixedFirst = mTemplatesMenu->addSeparator();
    QAction* newTemplate = mTemplatesMenu->addAction(ToolbarText("New Template\u2026"));
    newTemplate->setObjectName(QStringLiteral("newTemplate:"));
    connect(newTemplate, &QAction::triggered, this, [this] {
        // Looked up when the item is triggered, not when the menu is built, so the command goes to
        // the tab selected at that moment. Without one nothing happens.
        if (SearchTabController* tab = SelectedSearchTabController())
            tab->PerformCommand(QStringLiteral("addTemplate:"));
    });
    QAction* editTemplates = mTemplatesMenu->addAction(ToolbarText("Edit Templates\u2026"));
    // FillTemplatesMenu finds this action by its object name to enable or disable it, so both
    // strings must stay the same.
    editTemplates->setObjectName(QStringLiteral("editTemplates:"));
    connect(editTemplates, &QAction::triggered, this, &SearchWindow::EditTemplates);
    connect(mTemplatesMenu, &QMenu::aboutToShow, this, &SearchWindow::FillTemplatesMenu);

    mTemplatesButton = new QToolButton(mToolbar);
    mTemplatesButton->setObjectName(QStringLiteral("mTemplatesButton"));
    mTemplatesButton->setText(ToolbarText("Templates"));
    mTemplatesButton->setToolTip(ToolbarText("Search Templates"));
    mTemplatesButton->setIcon(IconAtSize(style()->standardIcon(QStyle::SP_FileDialogNewFolder), mToolbar->iconSize()));
    mTemplatesButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    mTemplatesButton->setIconSize(mToolbar->iconSize());
    mTemplatesButton->setAutoRaise(true);
    mTemplatesButton->setPopupMode(QToolButton::InstantPopup);
    mTemplatesButton->setMenu(mTemplatesMenu);

    auto* sourcesMenu = new QMenu(this);
    // Without an application controller the menu stays empty, but the button is still made,
    // because the loop below adds it to the toolbar.
    if (SearchCenterController* application = SearchCenterController::SharedInstance()) {
        connect(sourcesMenu->addAction(ToolbarText("Servers and Indexes\u2026")), &QAction::triggered, application,
                &SearchCenterController::Settings);
        connect(sourcesMenu->addAction(ToolbarText("Connect to Server\u2026")), &QAction::triggered, application,
                &SearchCenterController::ConnectServer);
    }
    mSourcesButton = new QToolButton(mToolbar);
    mSourcesButton->setObjectName(QStringLiteral("mSourcesButton"));
    mSourcesButton->setText(ToolbarText("Servers"));
    mSourcesButton->setToolTip(ToolbarText("Servers"));
    mSourcesButton->setIcon(IconAtSize(style()->standardIcon(QStyle::SP_DriveNetIcon), mToolbar->iconSize()));
    mSourcesButton->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    mSourcesButton->setIconSize(mToolbar->iconSize());
    mSourcesButton->setAutoRaise(true);
    mSourcesButton->setPopupMode(QToolButton::InstantPopup);
    mSourcesButton->setMenu(sourcesMenu);

    // Every default item in order, the trash after Reveal (hidden unless
    // the user shows it).
    QStringList order = DefaultToolbarItems();
    // RevealMatchItemID has index 6 in the default list, so the trash goes in at 7, just before
    // the fixed space.
    order.insert(order.indexOf("RevealMatchItemID") + 1, "MoveToTrashItemID");
    for (const QString& identifier : order) {
        QAction* action = nullptr;
        if (identifier == QLatin1String("TemplateItemID")) {
            action = mToolbar->addWidget(mTemplatesButton);
        } else if (identifier == QLatin1String("SourcesItemID")) {
            action = mToolbar->addWidget(mSourcesButton);
        } else if (ToolbarItems::IsFixed(identifier)) {
            action = ToolbarItems::AddSpace(mToolbar, identifier, kSpaceWidth);
        } else {
            for (const ItemLook& look : kItems)
                if (identifier == QLatin1String(look.identifier)) {
                    // "View" shows the application's own icon.
                    const QIcon icon = identifier == QLatin1String("DetachMatchItemID")
                                           ? ProjectImage(QStringLiteral("Wimbrel"))
                                           : style()->standardIcon(look.icon);
                    action = mToolbar->addAction(IconAtSize(icon, mToolbar->iconSize()), ToolbarText(look.label));
                    action->setToolTip(ToolbarText(look.tooltip));
                }
        }
        if (!action)
            continue;
        mToolbarItems.Add(identifier, action);
        // Spaces do nothing and the two pop-up buttons open their own menus, so just the remaining
        // items report to ToolbarAction. The identifier is captured by copy, as the loop's
        // reference points into a local list.
        if (!ToolbarItems::IsFixed(identifier) && identifier != QLatin1String("TemplateItemID") &&
            identifier != QLatin1String("SourcesItemID"))
            connect(action, &QAction::triggered, this, [this, identifier] { ToolbarAction(identifier); });
    }
    mToolbarItems.Apply(ToolbarItems::Saved(mDefaults, kToolbarIdentifier, DefaultToolbarItems()));
}

QStringList SearchWindow::VisibleToolbarItems() const
{
    return mToolbarItems.Visible();
}

QAction* SearchWindow::ToolbarItem(const QString& identifier) const
{
    return mToolbarItems.Item(identifier);
}

// Saves once, from this window's toolbar, then sets the same item directly in the other windows,
// which therefore do not save again. Unknown identifiers, spaces and items that are not allowed
// are ignored.
void SearchWindow::SetToolbarItemVisible(const QString& identifier, bool visible)
{
    QAction* action = ToolbarItem(identifier);
    if (!action || ToolbarItems::IsFixed(identifier) || !AllowedToolbarItems().contains(identifier))
        return;
    action->setVisible(visible);
    mToolbarItems.Save(mDefaults, kToolbarIdentifier);
    // Every search window shows the same items.
    for (int i = 0; i < Count(); ++i)
        if (SearchWindow* other = ControllerAtIndex(i); other && other != this)
            if (QAction* same = other->ToolbarItem(identifier))
                same->setVisible(visible);
}

void SearchWindow::ShowToolbarMenu(const QPoint& at)
{
    // The pop-up buttons' items have no text of their own.
    auto label = [this](const QString& identifier, QAction* item) {
        if (identifier == QLatin1String("TemplateItemID"))
            return mTemplatesButton->text();
        if (identifier == QLatin1String("SourcesItemID"))
            return mSourcesButton->text();
        return item->text();
    };
    // Switching an item in the menu goes through SetToolbarItemVisible, so it is checked, saved
    // and passed on to the other windows there.
    mToolbarItems.ExecMenu(
        this, mToolbar->mapToGlobal(at), AllowedToolbarItems(), label,
        [this](const QString& identifier, bool visible) { SetToolbarItemVisible(identifier, visible); },
        ToolbarText("Restore Default Items"), [this] {
            mToolbarItems.Apply(DefaultToolbarItems());
            mToolbarItems.Save(mDefaults, kToolbarIdentifier);
        });
}

// Has to run again whenever the selected tab or its state changes, as nothing here is computed on
// demand. The templates pop-up stays enabled without a tab; the other items, the servers pop-up
// included, need a selected tab that approves them.
void SearchWindow::ValidateToolbar()
{
    SearchTabController* tab = SelectedSearchTabController();
    for (const auto& [identifier, action] : mToolbarItems.All()) {
        if (ToolbarItems::IsFixed(identifier))
            continue;
        const bool enabled = identifier == QLatin1String("TemplateItemID") || (tab && tab->ValidateToolbarItem(identifier));
        action->setEnabled(enabled);
        if (identifier == QLatin1String("TemplateItemID"))
            mTemplatesButton->setEnabled(true);
        else if (identifier == QLatin1String("SourcesItemID"))
            mSourcesButton->setEnabled(enabled);
    }
}

void SearchWindow::ToolbarAction(const QString& identifier)
{
    if (SearchTabController* tab = SelectedSearchTabController())
        tab->ToolbarActionWithIdentifier(identifier, true);
}

// Templates.

void SearchWindow::FillTemplatesMenu()
{
    // actions() returns a copy of the list, so the removals do not disturb the loop. deleteLater
    // puts the deletion off to the event loop, since an action may still be in the middle of its
    // triggered signal.
    for (QAction* action : mTemplatesMenu->actions()) {
        if (action == mTemplatesFixedFirst)
            break;
        mTemplatesMenu->removeAction(action);
        action->deleteLater();
    }
    // An empty std::function converts to false, so the item is enabled just while an edit handler
    // is installed.
    for (QAction* action : mTemplatesMenu->actions())
        if (action->objectName() == QLatin1String("editTemplates:"))
            action->setEnabled(static_cast<bool>(sEditTemplates));
    std::vector<WBBookmark*>* templates = Templates(mCenter);
    if (!templates)
        return;
    for (const WBBookmark* bookmark : *templates) {
        // A template without a name is shown by its first query: no name and the queries "invoice"
        // and "paid" give "invoice". With neither, the title stays empty, but the item is still
        // added so that the positions keep matching the list.
        QString title = QString::fromStdString(bookmark->name);
        if (title.isEmpty() && !bookmark->queries.empty())
            title = QString::fromStdString(bookmark->queries.front().string);
        auto* item = new QAction(title, mTemplatesMenu);
        connect(item, &QAction::triggered, this, [this, item] { ExecuteTemplate(item); });
        // Inserting each item right before the separator keeps the list's order: A, then B, then C
        // from the top. ExecuteTemplate relies on this.
        mTemplatesMenu->insertAction(mTemplatesFixedFirst, item);
    }
}

// Finds the template by the item's place in the menu: the third item from the top has position 2
// and stands for entry 2 of the list. Nothing may therefore be put above the templates.
void SearchWindow::ExecuteTemplate(QAction* item)
{
    const int position = static_cast<int>(mTemplatesMenu->actions().indexOf(item));
    std::vector<WBBookmark*>* templates = Templates(mCenter);
    SearchTabController* tab = SelectedSearchTabController();
    // The list is fetched anew and may be shorter than when the menu was filled, and indexOf gives
    // -1 for an item that has left the menu.
    if (position < 0 || !templates || position >= static_cast<int>(templates->size()) || !tab)
        return;
    // The user starts the search.
    tab->SetupWithBookmark((*templates)[position], true, true, false, true, false);
}

void SearchWindow::EditTemplates()
{
    if (sEditTemplates)
        sEditTemplates();
}
