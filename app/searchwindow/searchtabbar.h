#pragma once
// SearchTabBar: the tab bar of a search window. Tabs reorder inside the bar
// and are dragged out under a private MIME type per window kind, so search
// tabs and preview tabs never mix; a tab dropped outside every window asks
// its window for a new one at the drop point.
//
// Main thread only.

#include <QPoint>
#include <QTabBar>

#include <functional>

class QMimeData;

class SearchTabBar : public QTabBar {
    Q_OBJECT
public:
    // The MIME type of dragged search tabs.
    static constexpr char kSearchTabMimeType[] = "application/x-wimbrel-search-tab";
    // Room left of the first tab (the style's left margin).
    static constexpr int kLeftMargin = 10;

    explicit SearchTabBar(QWidget* parent = nullptr);
    ~SearchTabBar() override;

    // The drag payload for a tab of this bar.
    QMimeData* MimeDataForTab(int index) const;
    // Whether a drag may drop here (search tabs only).
    static bool AcceptsTabDrop(const QMimeData* data);
    // The bar a payload came from and its tab; null when not a search tab.
    static SearchTabBar* SourceOf(const QMimeData* data, int* index);

    // A tab of another bar dropped here (at the end).
    std::function<void(SearchTabBar* from, int index)> mTabDropped;
    // A tab of this bar dropped outside every window, at a screen point.
    std::function<void(int index, const QPoint& screenPoint)> mTabDroppedOutside;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    QPoint mPressPosition;
    int mPressedTab = -1;
};
