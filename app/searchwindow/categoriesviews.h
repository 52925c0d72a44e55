#pragma once
// The two views that shape the categories panel.
//
// RootCatView: one collapsible section, a header strip with a centred title
// above a content view (a category outline, the relevance pane or the date
// pane). A click on the header first clears a selection of the content's
// rows, else collapses or expands the section; the state is kept under the
// user default "CategoryCollapse" + the section's key.
//
// CascadeView: stacks sections top to bottom without gaps and animates each
// change of order, height or membership with a cosine ease over the current
// duration; a duration of 0 settles everything inside adjust(). Children are
// placed at x = -1, two points wider than the stack, and the stack's own
// height follows the sum of the wanted heights.
//
// Both use top-down coordinates (Qt's own). Main thread only.

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

#include <vector>

class QTimer;
class UserDefaults;

class RootCatView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeaderHeight = 16;
    static constexpr int kCollapsedHeight = 24;
    // An expanded section is its content's height plus this.
    static constexpr int kExpandedExtra = 2 + kHeaderHeight + 8;

    // key names the user default of the collapsed state; defaults may be
    // null (the state is then not stored). Kept, not owned.
    RootCatView(const QRect& frame, const QString& key, UserDefaults* defaults, QWidget* parent = nullptr);

    const QString& Key() const { return mName; }
    // The content becomes a child of the clip view; a former content is
    // taken out (not deleted). The section's height follows the content's.
    void SetContentView(QWidget* view);
    QWidget* ContentView() const { return mContentView; }
    void SetTitle(const QString& title);
    QString Title() const { return mTitle; }
    void Expand(bool expand);
    bool Expanded() const { return mExpanded; }
    int ContentHeight() const;
    int CalculateHeightForContentHeight(int height) const;
    QRect HeaderRect() const;
    // The header click as the mouse gives it (used by the mouse handlers).
    void ClickHeader();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void PlaceContent();

    QString mName;
    UserDefaults* mDefaults;
    QWidget* mClipView;
    QWidget* mContentView = nullptr;
    QString mTitle;
    bool mHiliteHeader = false;
    bool mTracking = false;
    bool mExpanded = true;
};

class CascadeView : public QWidget {
    Q_OBJECT
public:
    explicit CascadeView(QWidget* parent = nullptr);
    ~CascadeView() override;

    // A duration given while an animation runs applies from the next one,
    // unless it is above 0.
    void SetAnimationDuration(double seconds);
    double AnimationDuration() const { return mNextAnimationDuration; }
    double CurrentAnimationDuration() const { return mCurrentAnimationDuration; }

    void AddView(QWidget* view, int beforeIndex);
    void RemoveViewAtIndex(int index);
    void MoveViewFromIndex(int from, int beforeIndex);
    void ResizeView(QWidget* view, int height);
    void ResizeViewAtIndex(int index, int height);
    void Adjust();

    int Count() const { return static_cast<int>(mSubviews.size()); }
    QWidget* ViewAt(int index) const;
    int IndexOf(const QWidget* view) const;
    bool Animating() const;
    // One animation step now (the timer calls it).
    void Step();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    struct StackRecord {
        QWidget* view;
        bool placed = false;
        float wantedHeight = 0;
        double startTime = 0; // 0: no animation
        double endTime = 0;
        float startY = 0, startHeight = 0, endY = 0, endHeight = 0;
    };

    double Now() const;
    void StopTimer();

    std::vector<StackRecord> mSubviews;
    QTimer* mTimer = nullptr;
    QElapsedTimer mClock;
    double mNextAnimationDuration = 0;
    double mCurrentAnimationDuration = 0;
};
