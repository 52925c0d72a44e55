/*
 * Pairs each toolbar action with an identifier, in the order added, and converts between the
 * actions' visibility and a list of identifiers in the defaults. Saved() reads that list, Apply()
 * sets the actions by it, and Save() writes back what Visible() finds, so the actions' own visible
 * flags are the state. Apply() reaches just the items already added, so add them first. ExecMenu()
 * hides or shows nothing itself; it passes each choice to the caller's callbacks.
 */
#include "app/shell/toolbaritems.h"

#include <QAction>
#include <QMenu>
#include <QToolBar>

#include "app/shell/userdefaults.h"
#include "foundation/settings/propertylist.h"

QToolBar* ToolbarItems::NewToolbar(const QString& identifier, const QString& title, QWidget* parent)
{
    auto* toolbar = new QToolBar(parent);
    toolbar->setObjectName(identifier);
    toolbar->setWindowTitle(title);
    toolbar->setMovable(false);
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar->setContextMenuPolicy(Qt::CustomContextMenu);
    return toolbar;
}

bool ToolbarItems::IsFixed(const QString& identifier)
{
    return identifier == QLatin1String(kSeparator) || identifier == QLatin1String(kSpace) ||
           identifier == QLatin1String(kFlexibleSpace);
}

// The returned action is the handle for showing or hiding the space, since the toolbar manages the
// widget through it. The width is ignored for a flexible space.
QAction* ToolbarItems::AddSpace(QToolBar* toolbar, const QString& identifier, int width)
{
    auto* space = new QWidget(toolbar);
    if (identifier == QLatin1String(kFlexibleSpace))
        space->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    else
        space->setFixedWidth(width);
    return toolbar->addWidget(space);
}

QStringList ToolbarItems::Saved(UserDefaults& defaults, const std::string& key, const QStringList& defaultItems)
{
    const PropertyListValue* stored = defaults.Preferences().GetValue(key);
    // An empty array still counts as saved and gives an empty list; a missing key or another kind
    // of value gives the defaults.
    if (!stored || stored->kind != PropertyListValue::kArray)
        return defaultItems;
    QStringList saved;
    for (const PropertyListValue& item : stored->items)
        if (item.kind == PropertyListValue::kString)
            saved << QString::fromStdString(item.text);
    return saved;
}

void ToolbarItems::Add(const QString& identifier, QAction* action)
{
    action->setObjectName(identifier);
    mItems.emplace_back(identifier, action);
}

QAction* ToolbarItems::Item(const QString& identifier) const
{
    // The first match wins: with two spaces added under one identifier, the second is not
    // reachable here.
    for (const auto& [id, action] : mItems)
        if (id == identifier)
            return action;
    return nullptr;
}

QStringList ToolbarItems::Visible() const
{
    QStringList shown;
    for (const auto& [identifier, action] : mItems)
        if (action->isVisible())
            shown << identifier;
    return shown;
}

void ToolbarItems::Apply(const QStringList& visible)
{
    // The order of the list has no effect, and unknown identifiers are ignored. With items A, a
    // space and B, the list {B} hides A and leaves the space and B shown.
    for (auto& [identifier, action] : mItems)
        action->setVisible(IsFixed(identifier) || visible.contains(identifier));
}

void ToolbarItems::Save(UserDefaults& defaults, const std::string& key) const
{
    PropertyListValue list;
    list.kind = PropertyListValue::kArray;
    for (const QString& identifier : Visible()) {
        PropertyListValue item;
        item.text = identifier.toStdString();
        list.items.push_back(item);
    }
    defaults.Preferences().SetValue(key, list);
    defaults.Synchronize();
}

void ToolbarItems::ExecMenu(QWidget* parent, const QPoint& screenPoint, const QStringList& allowed,
                            const Labeller& label,
                            const std::function<void(const QString& identifier, bool visible)>& setVisible,
                            const QString& restoreText, const std::function<void()>& restore) const
{
    QMenu menu(parent);
    for (const QString& identifier : allowed) {
        QAction* item = Item(identifier);
        if (!item || IsFixed(identifier))
            continue;
        QAction* toggle = menu.addAction(label(identifier, item));
        toggle->setCheckable(true);
        // Set before connecting, so that the initial tick does not call setVisible.
        toggle->setChecked(item->isVisible());
        QObject::connect(toggle, &QAction::toggled, &menu,
                         [setVisible, identifier](bool checked) { setVisible(identifier, checked); });
    }
    menu.addSeparator();
    QObject::connect(menu.addAction(restoreText), &QAction::triggered, &menu, restore);
    menu.exec(screenPoint);
}
