#pragma once
// ToolbarItems: the items of a customisable toolbar (the search window's,
// the preview tabs'), an action each under its identifier, in the order
// they were added. Which are shown is saved in the defaults as a list of
// identifiers under the toolbar's identifier; spaces and separators always
// show where they were added. The toolbar's context menu shows or hides
// the items one by one and restores the defaults. The actions belong to
// their toolbar.
//
// Main thread only.

#include <QString>
#include <QStringList>

#include <functional>
#include <string>
#include <utility>
#include <vector>

class QAction;
class QPoint;
class QToolBar;
class QWidget;
class UserDefaults;

class ToolbarItems {
public:
    // The identifiers of the fixed items.
    static constexpr char kFlexibleSpace[] = "NSToolbarFlexibleSpaceItem";
    static constexpr char kSpace[] = "NSToolbarSpaceItem";
    static constexpr char kSeparator[] = "NSToolbarSeparatorItem";

    // A toolbar set up as ours: named by its identifier, fixed, texts under
    // the icons, its context menu asked for (customContextMenuRequested).
    static QToolBar* NewToolbar(const QString& identifier, const QString& title, QWidget* parent = nullptr);
    // Spaces and separators.
    static bool IsFixed(const QString& identifier);
    // A flexible space, or a space of the given width, at the toolbar's end.
    static QAction* AddSpace(QToolBar* toolbar, const QString& identifier, int width);
    // The identifiers saved under key, or defaultItems when none are.
    static QStringList Saved(UserDefaults& defaults, const std::string& key, const QStringList& defaultItems);

    // The action becomes the item (named after the identifier).
    void Add(const QString& identifier, QAction* action);
    void Clear() { mItems.clear(); }
    const std::vector<std::pair<QString, QAction*>>& All() const { return mItems; }
    QAction* Item(const QString& identifier) const;
    // The identifiers shown now, in order.
    QStringList Visible() const;
    // Shows the fixed items and those listed, hides the others.
    void Apply(const QStringList& visible);
    // Saves what is shown under key.
    void Save(UserDefaults& defaults, const std::string& key) const;

    // The context menu at a screen point: a check item per allowed
    // identifier that has an item (named by label), then restoreText.
    using Labeller = std::function<QString(const QString& identifier, QAction* item)>;
    void ExecMenu(QWidget* parent, const QPoint& screenPoint, const QStringList& allowed, const Labeller& label,
                  const std::function<void(const QString& identifier, bool visible)>& setVisible,
                  const QString& restoreText, const std::function<void()>& restore) const;

private:
    std::vector<std::pair<QString, QAction*>> mItems;
};
