/*
 * Builds the application's menus from tables and trims them afterwards. The constructor makes one
 * top-level menu that is a container only: its submenus are the menus of the bar, and BuildMenuBar
 * hands their actions over. A row's command becomes the object name of its action, and lookups and
 * removals go by that name or by a menu's own, not by translated titles. SetupServerMenuBar has to
 * run before BuildMenuBar, since a menu removed from the container later would stay in the bar.
 */
#include "app/shell/menumodel.h"

#include <QMenuBar>

namespace {

struct Item {
    const char* command;  // empty for a separator
    // Source text for the translation; "[NSApp]" in it stands until ReplaceAppNameInMenu puts the
    // application's name there.
    const char* title;
    // Empty for none, else in the form QKeySequence reads.
    const char* shortcut;
};

// The full menu bar; the server edition removes part of it.
const Item kFileItems[] = {
    {"newSearch:", "New Search", "Ctrl+N"},
    {"newTab:", "New Tab", "Ctrl+T"},
    {"", "", ""},
    {"openDocument:", "Open…", "Ctrl+O"},
    {"openLocation:", "Open Location…", ""},
    {"connectServer:", "Connect to Server…", "Ctrl+K"},
    {"saveDocumentAs:", "Save As…", "Ctrl+Shift+S"},
    {"moveToTrash:", "Move to Trash", "Ctrl+Backspace"},
    {"", "", ""},
    {"closeTab:", "Close Tab", "Ctrl+W"},
    {"performClose:", "Close Window", "Ctrl+Shift+W"},
    {"", "", ""},
    {"runPageLayout:", "Page Setup…", ""},
    {"printDocument:", "Print…", "Ctrl+P"},
    {"", "", ""},
    {"quitAppAndAgents:", "Quit [NSApp] and Servers", ""},
    {"terminate:", "Quit [NSApp]", "Ctrl+Q"},
};
const Item kEditItems[] = {
    {"undo:", "Undo", "Ctrl+Z"},
    {"redo:", "Redo", "Ctrl+Shift+Z"},
    {"", "", ""},
    {"cut:", "Cut", "Ctrl+X"},
    {"copy:", "Copy", "Ctrl+C"},
    {"copyWithoutLineBreaks:", "Copy Without Line Breaks", ""},
    {"paste:", "Paste", "Ctrl+V"},
    {"selectAll:", "Select All", "Ctrl+A"},
    {"", "", ""},
    {"focusSearchField:", "Find", "Ctrl+F"},
    {"", "", ""},
    {"getPreferences:", "Preferences…", "Ctrl+,"},
};
const Item kViewItems[] = {
    {"toggleLayout:", "Preview Beside Results", "Ctrl+Shift+L"},
    {"toggleIndexStatus:", "Show Index Status", ""},
};
const Item kWindowItems[] = {
    {"performMiniaturize:", "Minimize", "Ctrl+M"},
    {"", "", ""},
    {"selectNextTab:", "Select Next Tab", "Ctrl+PgDown"},
    {"selectPreviousTab:", "Select Previous Tab", "Ctrl+PgUp"},
    {"moveTabToNewWindow:", "Move Tab to New Window", ""},
    {"mergeWindows:", "Merge All Windows", ""},
    {"", "", ""},
    {"settings:", "Servers and Indexes", "Ctrl+1"},
    {"bookmarksWindow:", "Bookmarks", "Ctrl+2"},
    {"arrangeInFront:", "Bring All to Front", ""},
};
const Item kBookmarksItems[] = {
    {"addBookmark:", "Add Search Bookmark", "Ctrl+D"},
    {"addDocumentBookmark:", "Add Document Bookmark", "Ctrl+Shift+D"},
};
const Item kHelpItems[] = {
    {"help:", "[NSApp] Help", "F1"},
    {"searchPatternHelp:", "Search Patterns", ""},
    {"", "", ""},
    {"releaseNotes:", "Release Notes", ""},
    {"goToWebSite:", "Wimbrel Web Site", ""},
    {"sendMessageToSupport:", "Contact Support…", ""},
    {"", "", ""},
    {"about:", "About [NSApp]", ""},
};

void AddItems(QMenu* menu, const Item* begin, const Item* end)
{
    for (const Item* item = begin; item != end; ++item) {
        if (!*item->command) {
            // A separator has no command to be found by; it is removed as the neighbour of an
            // item, see RemoveAt.
            menu->addSeparator();
            continue;
        }
        QAction* action = menu->addAction(MenuModel::tr(item->title));
        // Action finds the item by this name, so it must match the command strings used for
        // removal.
        action->setObjectName(item->command);
        // For the search field, setShortcuts below replaces the key set here, which is why its
        // list names that key again.
        if (*item->shortcut)
            action->setShortcut(QKeySequence(item->shortcut));
        // The search field answers the location key too, as in a browser.
        if (QLatin1String(item->command) == QLatin1String("focusSearchField:"))
            action->setShortcuts({QKeySequence(item->shortcut), QKeySequence(QStringLiteral("Ctrl+L"))});
    }
}

}  // namespace

MenuModel::MenuModel(QObject* parent) : QObject(parent), mMain(new QMenu)
{
    mMain->setObjectName("Main");
    AddItems(AddMenu("File", tr("&File")), std::begin(kFileItems), std::end(kFileItems));
    AddItems(AddMenu("Edit", tr("&Edit")), std::begin(kEditItems), std::end(kEditItems));
    AddItems(AddMenu("View", tr("&View")), std::begin(kViewItems), std::end(kViewItems));
    // This menu and the next three start without items.
    AddMenu("Go", tr("&Go"));
    AddMenu("Tools", tr("&Tools"));
    AddMenu("IndexingPersonal", tr("&Indexing"));
    // Has the same title as the menu before it, so only the object name tells them apart. Both are
    // present until one is removed, as SetupServerMenuBar does with IndexingPersonal.
    AddMenu("IndexingPro", tr("&Indexing"));
    AddItems(AddMenu("Bookmarks", tr("&Bookmarks")), std::begin(kBookmarksItems), std::end(kBookmarksItems));
    AddItems(AddMenu("Window", tr("&Window")), std::begin(kWindowItems), std::end(kWindowItems));
    AddItems(AddMenu("Help", tr("&Help")), std::begin(kHelpItems), std::end(kHelpItems));
}

MenuModel::~MenuModel()
{
    // The QObject parent does not own this menu, because a QMenu takes only a widget as parent.
    // The submenus are its children and are deleted with it.
    delete mMain;
}

QMenu* MenuModel::AddMenu(const QString& name, const QString& title)
{
    // The parent given here is what frees the menu: QMenu::addMenu does not take ownership.
    QMenu* menu = new QMenu(title, mMain);
    menu->setObjectName(name);
    mMain->addMenu(menu);
    return menu;
}

QMenu* MenuModel::Menu(const QString& name) const
{
    // Looks at what is still listed in the container: a removed menu lives on as its child but is
    // no longer found, and the result is null.
    for (QAction* action : mMain->actions())
        if (action->menu() && action->menu()->objectName() == name)
            return action->menu();
    return nullptr;
}

QAction* MenuModel::Action(QMenu* menu, const QString& command)
{
    if (!menu)
        return nullptr;
    // Searches this menu only, not its submenus; the first match wins.
    for (QAction* action : menu->actions())
        if (action->objectName() == command)
            return action;
    return nullptr;
}

void MenuModel::RemoveAt(QMenu* menu, int index, bool previous, bool next)
{
    // A copy taken before the first removal, so the positions stay valid while the menu shrinks.
    // With index 3 and both neighbours asked for, entries 4, 3 and 2 of the copy go. At either end
    // of the menu the absent neighbour is skipped.
    QList<QAction*> actions = menu->actions();
    if (next && index + 1 < actions.size())
        menu->removeAction(actions[index + 1]);
    menu->removeAction(actions[index]);
    if (previous && index > 0)
        menu->removeAction(actions[index - 1]);
}

void MenuModel::RemoveItemForAction(QMenu* menu, const QString& command, bool previous, bool next)
{
    if (!menu)
        return;
    // An unknown command gives a null action, whose index is -1, so nothing is removed.
    const int index = static_cast<int>(menu->actions().indexOf(Action(menu, command)));
    if (index >= 0)
        RemoveAt(menu, index, previous, next);
}

void MenuModel::RemoveItemWithSubmenu(QMenu* menu, QMenu* submenu, bool previous, bool next)
{
    if (!menu || !submenu)
        return;
    // A submenu stands in its parent's list as its menuAction, so that is what is looked for.
    const int index = static_cast<int>(menu->actions().indexOf(submenu->menuAction()));
    if (index >= 0)
        RemoveAt(menu, index, previous, next);
}

void MenuModel::ReplaceAppNameInMenu(QMenu* menu, const QString& applicationName)
{
    if (!menu)
        return;
    for (QAction* action : menu->actions()) {
        // Replaces the placeholder itself, so a second call with another name finds nothing left
        // to change. A translation has to keep "[NSApp]" as it is to get the name.
        if (action->text().contains("[NSApp]"))
            action->setText(action->text().replace("[NSApp]", applicationName));
        if (action->menu())
            ReplaceAppNameInMenu(action->menu(), applicationName);
    }
}

void MenuModel::SetupServerMenuBar()
{
    // New Search stays: it is how a search window opens here. The search
    // windows have tabs: New Tab, Close Tab (Ctrl+W, the window with its
    // last tab), the tab cycling and the View menu's layout stay too.
    QMenu* file = Menu("File");
    // Each removal passes over what is not there, so running this twice does no harm.
    RemoveItemForAction(file, "openDocument:");
    RemoveItemForAction(file, "openLocation:");
    RemoveItemForAction(file, "saveDocumentAs:");
    RemoveItemForAction(file, "moveToTrash:");
    // The separator before Page Setup goes with it. Once Print is removed too, Close Window is
    // followed by the one separator that stood after Print, and then by the Quit items; otherwise
    // two would meet there.
    RemoveItemForAction(file, "runPageLayout:", true, false);
    RemoveItemForAction(file, "printDocument:");
    RemoveItemForAction(Menu("Edit"), "copyWithoutLineBreaks:");
    // IndexingPro is not in the list, so one Indexing menu remains.
    for (const char* name : {"Go", "Tools", "IndexingPersonal", "Bookmarks"})
        RemoveItemWithSubmenu(mMain, Menu(name));
    QMenu* window = Menu("Window");
    RemoveItemForAction(window, "moveTabToNewWindow:");
    RemoveItemForAction(window, "mergeWindows:");
    RemoveItemForAction(window, "arrangeInFront:");
    RemoveItemForAction(Menu("Help"), "searchPatternHelp:");
}

void MenuModel::BuildMenuBar(QMenuBar* bar) const
{
    // Clearing takes the actions off the bar without deleting them, so the bar can be built again
    // after a change.
    bar->clear();
    for (QAction* action : mMain->actions())
        bar->addAction(action);
}
