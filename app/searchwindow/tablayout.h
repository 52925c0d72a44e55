#pragma once
// TabLayout: the panes of a search tab in one of two layouts of split
// views, with the sizes the user gave them kept in the user defaults.
//
//   horizontal (0): [ [query; [sources+categories | results]] | preview ]
//   vertical (1):   [ sources+categories | [query; [results / preview]] ]
//
// The sources+categories pane is a vertical split of the sources outline
// over the categories panel, whose bottom holds the index-status strip
// (animated in and out). A wider window shares the room between the
// results and the preview (horizontal) or gives it to the preview
// (vertical), yet below the preview the results keep a third of the
// window's height whatever size was saved or dragged; with Alt held the
// preview keeps its size. The search field
// keeps room for kSearchFieldMinChars characters, and sizes saved for a
// larger window shrink to fit. Hiding the preview with the toggle shrinks the
// window by the preview's size and showing it grows the window back. The
// sources outline keeps the height its rows need, or its header only.
//
// The shared views (query area, sources outline, categories panel, result
// view, preview pane) move between the layouts; the layout owns its split
// views and containers. Main thread only; the tab view must outlive it.

#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QSet>
#include <QSplitter>

#include <functional>


class QTreeView;
class QVariantAnimation;
class QWidget;
class UserDefaults;

class TabLayout : public QObject {
    Q_OBJECT
public:
    enum Mode { kHorizontal = 0, kVertical = 1 };
    // Screens narrower than this start with the vertical layout.
    static constexpr int kWideScreen = 1440;
    static constexpr double kDefaultSourcesSize = 250;
    static constexpr double kDefaultPreviewSize = 300;
    static constexpr int kStatusAnimationMs = 300;
    // A sources pane no smaller than this shares the room with the panel.
    static constexpr int kSourcesShareMinimum = 79;
    // The sources and categories pane's least width.
    static constexpr int kSourcesLeastWidth = 210;
    // The result list's smallest size (about five rows).
    static constexpr int kResultsMinimumWidth = 300;
    static constexpr int kResultsMinimumHeight = 120;
    // Below the preview the results keep this part of the window's height.
    static constexpr int kResultsShareOfHeight = 3;

    struct Parts {
        QWidget* tabView;     // the tab's view; the layout fills its layout
        QWidget* query;       // the query area
        QTreeView* sources;   // the sources outline
        QWidget* categories;  // the categories panel (its scroll view)
        QWidget* results;     // the result view
        std::function<int()> paneHeight; // the categories panel's height
    };
    TabLayout(const Parts& parts, UserDefaults& defaults, QObject* parent = nullptr);
    ~TabLayout() override;

    // The registered mode for a screen of that width.
    static int DefaultMode(int screenWidth);
    void RegisterDefaults();

    int Layout() const { return mLayout; }
    void ResetLayout();
    void ToggleLayout();
    void TogglePreview();
    bool PreviewVisible() const;
    void SaveLayout();
    void SaveLayoutDelayed();
    void ToggleIndexStatus();
    void AdjustIndexStatus();
    // v: 0 hidden .. 1 fully shown.
    void AnimationProgress(double v);
    void SmartSourcesCategoriesSplitViewAdjust(bool keepRoom);
    void ClickSourcesHeader();

    // The strip shown at the bottom of the categories panel (a placeholder
    // of kIndexStatusHeight until one is given); height: its full height.
    void SetIndexStatusStrip(QWidget* strip, int height);

    QWidget* PreviewPane() const { return mPreviewPane; }
    QWidget* PreviewContainer() const { return mPreviewContainer; }
    QWidget* SourcesCategoriesContainer() const { return mSourcesCategoriesContainer; }
    QSplitter* MainSplitView() const { return mMainSplitView; }
    QSplitter* SecondarySplitView() const { return mSecondarySplitView; }
    QSplitter* SourcesCatSplitView() const { return mSourcesCatSplitView; }
    QWidget* CategoriesView() const { return mCategoriesView; }
    QWidget* StatusBox() const { return mStatusBox; }
    bool SourcesCollapsed() const { return mSourcesCollapsed; }
    bool IndexStatusVisible() const { return mIndexStatusVisible; }
    bool PreviewToggledOff() const { return mPreviewToggledOff; }
    // Split views still waiting for their first real size.
    bool SizesPending() const { return !mPendingSizes.isEmpty(); }
    QVariantAnimation* StatusAnimation() const { return mStatusAnimation; }
    // The sources pane's height with its header only.
    int SourcesHeaderHeight() const;
    int PreviewSize() const;
    // The results' least height below the preview.
    int ResultsMinimumHeight() const;
    int SourcesSize() const;

    // The keys held, asked at each resize (Alt stands for Option).
    std::function<Qt::KeyboardModifiers()> mModifiers = [] { return QGuiApplication::queryKeyboardModifiers(); };

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QSplitter* PreviewSplit() const { return mSecondarySplitView && mLayout == kVertical ? mSecondarySplitView : mMainSplitView; }
    const char* PreviewSizeKey() const;
    void ApplySizes(QSplitter* splitter);
    void SetPreviewSize(int size);
    // Gives the results their share back from the preview (vertical layout).
    void KeepResultsShare();
    void SetSourcesSize(int size);
    // shrinking: the split view is about to lose room.
    void SetStretchForResize(QSplitter* splitter, bool shrinking = false);
    void SourcesSplitterMoved();
    void PlaceCategories();
    void Build();

    Parts mParts;
    UserDefaults& mDefaults;
    int mLayout = kVertical;
    bool mPreviewToggledOff = false;
    bool mSourcesCollapsed = false;
    bool mIndexStatusVisible = false;
    bool mSaveLayoutDisabled = false;
    QSet<QSplitter*> mPendingSizes;
    bool mAdjustingSources = false;
    int mStatusHeight = -1; // h of the last placement
    int mIndexStatusHeight;

    QPointer<QSplitter> mMainSplitView;
    QPointer<QSplitter> mSecondarySplitView;
    QWidget* mPreviewContainer = nullptr;
    QWidget* mSourcesCategoriesContainer = nullptr;
    QWidget* mResultsContainer = nullptr;
    QWidget* mSecondaryContainer = nullptr;
    QSplitter* mSourcesCatSplitView;
    QWidget* mCategoriesView;
    QWidget* mStatusBox;
    QWidget* mStatusStrip;
    QWidget* mPreviewPane;
    QVariantAnimation* mStatusAnimation;
    class QTimer* mSaveTimer;
};
