#pragma once
// The application's menu model: QMenus of QActions owned by the application
// controller. An action's object name is its command ("newSearch:"); a
// command sent to the focused window has no target (first responder).
// Every top-level window builds its menu bar from the model. Main thread.

#include <QMenu>
#include <QObject>
#include <QString>

class QMenuBar;

class MenuModel : public QObject {
    Q_OBJECT
public:
    explicit MenuModel(QObject* parent = nullptr);
    ~MenuModel() override;

    // The main menu: its actions are the top-level menus.
    QMenu* MainMenu() const { return mMain; }
    // The top-level menu of that object name ("File", "Edit"...), or null.
    QMenu* Menu(const QString& name) const;
    // The action of that command in the menu (not its submenus), or null.
    static QAction* Action(QMenu* menu, const QString& command);

    // Removes the item sending command: first the following item when next
    // is set, then the item, then the preceding item when previous is set.
    // Nothing happens when the menu has no such item.
    static void RemoveItemForAction(QMenu* menu, const QString& command, bool previous = false, bool next = false);
    // The same for the item whose submenu is submenu.
    static void RemoveItemWithSubmenu(QMenu* menu, QMenu* submenu, bool previous = false, bool next = false);
    // Replaces "[NSApp]" in every title, submenus included.
    static void ReplaceAppNameInMenu(QMenu* menu, const QString& applicationName);
    // Removes what the server edition does not offer.
    void SetupServerMenuBar();

    // Fills a window's menu bar from the model.
    void BuildMenuBar(QMenuBar* bar) const;

private:
    QMenu* AddMenu(const QString& name, const QString& title);
    static void RemoveAt(QMenu* menu, int index, bool previous, bool next);

    QMenu* mMain;
};
