#pragma once
// SearchTabBar: the tab bar of a search window (and of a preview window). Tabs reorder inside the bar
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

    // mimeType: the payload type of this kind of window's tabs (kept, so a
    // literal or a constant).
    explicit SearchTabBar(QWidget* parent = nullptr, const char* mimeType = kSearchTabMimeType);
    ~SearchTabBar() override;

    // The drag payload for a tab of this bar.
    QMimeData* MimeDataForTab(int index) const;
    // Whether a drag may drop here (tabs of that type only).
    static bool AcceptsTabDrop(const QMimeData* data, const char* mimeType = kSearchTabMimeType);
    // The bar a payload came from and its tab; null when not a tab of that
    // type.
    static SearchTabBar* SourceOf(const QMimeData* data, int* index, const char* mimeType = kSearchTabMimeType);
    const char* MimeType() const { return mMimeType; }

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
    const char* mMimeType;
    QPoint mPressPosition;
    int mPressedTab = -1;
};
