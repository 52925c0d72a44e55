/*
 * Arranges a search tab's shared views in nested split views, restores their saved sizes and
 * writes later changes back to the user defaults. The constructor registers the defaults, reads
 * the flags and calls ResetLayout, which builds the split views and then sizes them one by one. A
 * split view that is hidden, has no room or is too cramped goes into mPendingSizes, and the event
 * filter tries it again when it is shown or resized. Changes by the user meet in SaveLayout, whose
 * timer runs SaveLayoutDelayed; while a split view is pending, that writes the mode and flags but
 * no sizes. The sources pane follows its row count instead of a saved height, and the categories
 * panel and its status strip are placed by hand.
 */
#include "app/searchwindow/tablayout.h"

#include <QApplication>
#include <QBoxLayout>
#include <QEvent>
#include <QGuiApplication>
#include <QHeaderView>
#include <QResizeEvent>
#include <QScreen>
#include <QSplitter>
#include <QTimer>
#include <QTreeView>
#include <QVariantAnimation>

#include <cmath>

#include "app/shell/userdefaults.h"

namespace {

constexpr char kModeKey[] = "browserLayoutMode";
constexpr char kSourcesSizeKey[] = "browserLayoutSourcesSize";
constexpr char kHorizontalPreviewSizeKey[] = "browserLayoutHorizontalPreviewSize";
constexpr char kVerticalPreviewSizeKey[] = "browserLayoutVerticalPreviewSize";
constexpr char kPreviewCollapsedKey[] = "browserLayoutPreviewCollapsed";
constexpr char kPreviewToggledOffKey[] = "browserLayoutPreviewToggledOff";
constexpr char kSourcesCollapsedKey[] = "browserLayoutSourcesCollapsed";
constexpr char kIndexStatusVisibleKey[] = "browserLayoutIndexStatusVisible";
// The strip's height until the tab gives its own.
constexpr int kIndexStatusHeight = 40;
// Room for one row beside the header, in an expanded sources pane.
constexpr int kSourcesRowRoom = 21;

// Adding the content to the new layout also gives it a new parent, which is how Build takes a
// shared view out of its former container. With null content the box starts empty and the caller
// fills it.
QWidget* Container(const char* name, QWidget* content)
{
    auto* container = new QWidget;
    container->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    if (content)
        layout->addWidget(content);
    return container;
}

int Extent(const QSplitter* splitter, const QWidget* widget)
{
    return splitter->orientation() == Qt::Horizontal ? widget->width() : widget->height();
}

// Length the panes can share, without the handles between them: a split view 1000 wide with two
// panes and a handle of 5 has room for 995.
int Room(const QSplitter* splitter)
{
    int room = splitter->orientation() == Qt::Horizontal ? splitter->width() : splitter->height();
    return room - splitter->handleWidth() * std::max(0, splitter->count() - 1);
}

// Gives the widget at index that size and the other one the rest.
void SetSize(QSplitter* splitter, int index, int size)
{
    const int room = Room(splitter);
    // Returning on a room of zero or less also keeps the bounds of the clamp below in order.
    if (room <= 0 || splitter->count() != 2)
        return;
    size = std::clamp(size, 0, room);
    // With a room of 500, index 1 and size 300 this sets {200, 300}; a size of 900 is cut to 500
    // and leaves the other pane 0. The split view still applies the panes' minimum sizes to what
    // it is given.
    splitter->setSizes(index == 0 ? QList<int>{size, room - size} : QList<int>{room - size, size});
}

} // namespace

// The status strip is created as a child of mStatusBox, so mStatusBox has to stay declared before
// mStatusStrip in the class: members are initialised in the order of their declaration.
TabLayout::TabLayout(const Parts& parts, UserDefaults& defaults, QObject* parent)
    : QObject(parent), mParts(parts), mDefaults(defaults), mIndexStatusHeight(kIndexStatusHeight),
      mSourcesCatSplitView(new QSplitter(Qt::Vertical)), mCategoriesView(new QWidget), mStatusBox(new QWidget),
      mStatusStrip(new QWidget(mStatusBox)), mPreviewPane(new QWidget), mStatusAnimation(new QVariantAnimation(this)),
      mSaveTimer(new QTimer(this))
{
    RegisterDefaults();
    mSourcesCatSplitView->setObjectName(QStringLiteral("mSourcesCatSplitView"));
    mSourcesCatSplitView->addWidget(mParts.sources);
    mSourcesCatSplitView->addWidget(mCategoriesView);
    mSourcesCatSplitView->setChildrenCollapsible(false);
    // Only the sources pane may be dragged to zero height, and SourcesSplitterMoved reads that
    // zero as a request to collapse or reopen it. The pane must already be in the split view for
    // its index to be valid.
    mSourcesCatSplitView->setCollapsible(0, true);
    mSourcesCatSplitView->setStretchFactor(0, 0);
    mSourcesCatSplitView->setStretchFactor(1, 1);
    mSourcesCatSplitView->installEventFilter(this);
    connect(mSourcesCatSplitView, &QSplitter::splitterMoved, this, &TabLayout::SourcesSplitterMoved);
    mCategoriesView->setObjectName(QStringLiteral("mCategoriesView"));
    mCategoriesView->installEventFilter(this);
    // No layout manages mCategoriesView; PlaceCategories sets the geometry of the panel and the
    // strip, called from the event filter when this view is resized.
    mParts.categories->setParent(mCategoriesView);
    mStatusBox->setObjectName(QStringLiteral("mStatusBox"));
    mStatusBox->setParent(mCategoriesView);
    mStatusBox->hide();
    mStatusStrip->setObjectName(QStringLiteral("mIndexStatusPlaceholder"));
    mPreviewPane->setObjectName(QStringLiteral("mPreviewPane"));
    mParts.sources->header()->setSectionsClickable(true);
    connect(mParts.sources->header(), &QHeaderView::sectionClicked, this, &TabLayout::ClickSourcesHeader);
    // Opening or closing a branch changes the number of visible rows, and with it the height the
    // outline asks for.
    connect(mParts.sources, &QTreeView::expanded, this, [this] { SmartSourcesCategoriesSplitViewAdjust(false); });
    connect(mParts.sources, &QTreeView::collapsed, this, [this] { SmartSourcesCategoriesSplitViewAdjust(false); });

    mSaveTimer->setSingleShot(true);
    // With a zero interval the save runs once control is back in the event loop, so a series of
    // changes made in one go is written once.
    mSaveTimer->setInterval(0);
    connect(mSaveTimer, &QTimer::timeout, this, &TabLayout::SaveLayoutDelayed);
    mStatusAnimation->setDuration(kStatusAnimationMs);
    mStatusAnimation->setEasingCurve(QEasingCurve::InOutQuad);
    connect(mStatusAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { AnimationProgress(value.toDouble()); });

    // Any stored value other than kHorizontal counts as vertical, so mLayout holds one of the two
    // modes.
    mLayout = mDefaults.GetInteger(kModeKey) == kHorizontal ? kHorizontal : kVertical;
    mPreviewToggledOff = mDefaults.GetBool(kPreviewToggledOffKey);
    mSourcesCollapsed = mDefaults.GetBool(kSourcesCollapsedKey);
    mIndexStatusVisible = mDefaults.GetBool(kIndexStatusVisibleKey);
    // Building the first layout is not a change by the user, so it must not start the save timer.
    mSaveLayoutDisabled = true;
    ResetLayout();
    mSaveLayoutDisabled = false;
    AdjustIndexStatus();
}

TabLayout::~TabLayout()
{
    // Both objects are children and are deleted only by the QObject base, after this class's
    // members are gone; stopping them here prevents a late callback. A save still waiting on the
    // timer is not carried out.
    mStatusAnimation->stop();
    mSaveTimer->stop();
}

int TabLayout::DefaultMode(int screenWidth)
{
    // A width of 1439 gives the vertical layout and 1440 the horizontal one.
    return screenWidth < kWideScreen ? kVertical : kHorizontal;
}

void TabLayout::RegisterDefaults()
{
    // Without a primary screen the width stays at the limit, which selects the horizontal layout.
    int width = kWideScreen;
    if (QScreen* screen = QGuiApplication::primaryScreen())
        width = screen->availableGeometry().width();
    mDefaults.Register({{kModeKey, static_cast<long long>(DefaultMode(width))},
                        {kSourcesSizeKey, static_cast<long long>(kDefaultSourcesSize)},
                        {kHorizontalPreviewSizeKey, static_cast<long long>(kDefaultPreviewSize)},
                        {kVerticalPreviewSizeKey, static_cast<long long>(kDefaultPreviewSize)},
                        {kPreviewCollapsedKey, false},
                        {kPreviewToggledOffKey, false},
                        {kSourcesCollapsedKey, false}});
    // "browserLayoutIndexStatusVisible" is the search tab's (shown by default).
}

const char* TabLayout::PreviewSizeKey() const
{
    // The preview's size is a width in the horizontal layout and a height in the vertical one, so
    // each has its own key. The sources pane is measured by width in both and needs only one.
    return mLayout == kHorizontal ? kHorizontalPreviewSizeKey : kVerticalPreviewSizeKey;
}

// Creates a new set of containers and split views for mLayout, moving the shared views into them.
// The caller must size the split views afterwards, since nothing here reads the saved sizes.
void TabLayout::Build()
{
    // The old split views go once the shared views have moved out.
    QPointer<QSplitter> oldMain = mMainSplitView;
    mPreviewContainer = Container(mLayout == kHorizontal ? "mHorizontalLayoutPreviewContainer"
                                                         : "mVerticalLayoutPreviewContainer",
                                  mPreviewPane);
    mSourcesCategoriesContainer = Container(mLayout == kHorizontal ? "mHorizontalLayoutSourcesCategoriesContainer"
                                                                   : "mVerticalLayoutSourcesCategoriesContainer",
                                            mSourcesCatSplitView);
    // The categories' texts ("1,000 most relevant items") keep their room.
    mSourcesCategoriesContainer->setMinimumWidth(kSourcesLeastWidth);
    mResultsContainer = Container(mLayout == kHorizontal ? "mHorizontalLayoutResultsContainer"
                                                         : "mVerticalLayoutResultsContainer",
                                  mParts.results);
    mSecondaryContainer = Container(mLayout == kHorizontal ? "mHorizontalLayoutSecondaryContainer"
                                                           : "mVerticalLayoutSecondaryContainer",
                                    nullptr);
    mSecondaryContainer->layout()->addWidget(mParts.query);
    mParts.query->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    const bool horizontal = mLayout == kHorizontal;
    // The main split view is side by side in both layouts; only the secondary one changes
    // direction.
    mMainSplitView = new QSplitter(Qt::Horizontal);
    mMainSplitView->setObjectName(horizontal ? "mHorizontalLayoutMainSplitView" : "mVerticalLayoutMainSplitView");
    mSecondarySplitView = new QSplitter(horizontal ? Qt::Horizontal : Qt::Vertical);
    mSecondarySplitView->setObjectName(horizontal ? "mHorizontalLayoutSecondarySplitView"
                                                  : "mVerticalLayoutSecondarySplitView");
    // The stretch of 1 gives the split view all the height that the query area, fixed to its own
    // height, leaves over.
    static_cast<QBoxLayout*>(mSecondaryContainer->layout())->addWidget(mSecondarySplitView, 1);
    if (horizontal) {
        mMainSplitView->addWidget(mSecondaryContainer);
        mMainSplitView->addWidget(mPreviewContainer);
        mSecondarySplitView->addWidget(mSourcesCategoriesContainer);
        mSecondarySplitView->addWidget(mResultsContainer);
    } else {
        mMainSplitView->addWidget(mSourcesCategoriesContainer);
        mMainSplitView->addWidget(mSecondaryContainer);
        mSecondarySplitView->addWidget(mResultsContainer);
        mSecondarySplitView->addWidget(mPreviewContainer);
    }
    for (QSplitter* split : {mMainSplitView.data(), mSecondarySplitView.data()}) {
        split->setChildrenCollapsible(false);
        split->installEventFilter(this);
        SetStretchForResize(split);
        // The results get their share back before the save is requested, so a drag that squeezed
        // them is stored as corrected. The connection is made in each build because the split
        // views are new.
        connect(split, &QSplitter::splitterMoved, this, [this] {
            KeepResultsShare();
            SaveLayout();
        });
    }
    // Of the panes in these two split views only the preview can be dragged shut; PreviewVisible
    // recognises that by its size of zero.
    QSplitter* previewSplit = PreviewSplit();
    previewSplit->setCollapsible(previewSplit->indexOf(mPreviewContainer), true);
    // An explicit minimum: the preview's own views do not hold the split.
    mPreviewPane->setMinimumSize(1, 1);
    // A few rows of results stay in sight whatever size the preview saved.
    // and as many columns as the list needs not to scroll sideways.
    mResultsContainer->setMinimumSize(std::max(kResultsMinimumWidth, mParts.results->minimumSizeHint().width()),
                                      kResultsMinimumHeight);

    auto* box = qobject_cast<QBoxLayout*>(mParts.tabView->layout());
    if (box)
        box->insertWidget(0, mMainSplitView, 1);
    // Deleting the main split view takes the old containers and the old secondary split view with
    // it, as they are all its descendants. On the first build the pointer is null and nothing
    // happens.
    delete oldMain.data();
}

// Serves both the first setup and a change of layout: each split view is sized now or left
// pending.
void TabLayout::ResetLayout()
{
    Build();
    for (QSplitter* splitter : {mMainSplitView.data(), mSecondarySplitView.data(), mSourcesCatSplitView})
        ApplySizes(splitter);
    mMainSplitView->update();
    SaveLayout();
}

void TabLayout::ApplySizes(QSplitter* splitter)
{
    // A split view not laid out yet gets its sizes at its first resize;
    // the results over the preview wait for room for both.
    const bool cramped =
        splitter == PreviewSplit() && mLayout == kVertical && Room(splitter) < 2 * kResultsMinimumHeight;
    // In the vertical layout the split of results and preview also waits below a room of 240,
    // twice the results' minimum. Sizing it at 200, say, would cut the saved preview size to fit a
    // passing state.
    if (!splitter->isVisible() || Room(splitter) <= 0 || cramped) {
        mPendingSizes.insert(splitter);
        return;
    }
    // Must come before the sizing below: KeepResultsShare does nothing for a split view that is
    // still pending.
    mPendingSizes.remove(splitter);
    // When the last one leaves the set, sizes may be saved again. The save only starts a timer, so
    // it reads the sizes after they have been set below.
    if (mPendingSizes.isEmpty())
        SaveLayout();
    if (splitter == mSourcesCatSplitView) {
        SmartSourcesCategoriesSplitViewAdjust(false);
        return;
    }
    if (splitter == PreviewSplit()) {
        // The collapsed state has a key of its own, so the saved size survives and the preview can
        // reopen with it.
        const bool collapsed = mDefaults.GetBool(kPreviewCollapsedKey);
        SetPreviewSize(collapsed ? 0 : static_cast<int>(mDefaults.GetInteger(PreviewSizeKey())));
        KeepResultsShare();
    } else {
        SetSourcesSize(static_cast<int>(mDefaults.GetInteger(kSourcesSizeKey)));
    }
    // Comes after the sizing because the stretch depends on whether the preview is now collapsed.
    SetStretchForResize(splitter);
}

void TabLayout::SetPreviewSize(int size)
{
    QSplitter* split = PreviewSplit();
    SetSize(split, split->indexOf(mPreviewContainer), size);
}

void TabLayout::SetSourcesSize(int size)
{
    // The sources pane sits in the secondary split view in the horizontal layout and in the main
    // one in the vertical layout.
    QSplitter* split = mLayout == kHorizontal ? mSecondarySplitView.data() : mMainSplitView.data();
    SetSize(split, split->indexOf(mSourcesCategoriesContainer), size);
}

int TabLayout::PreviewSize() const
{
    return Extent(PreviewSplit(), mPreviewContainer);
}

int TabLayout::SourcesSize() const
{
    return mSourcesCategoriesContainer->width();
}

int TabLayout::ResultsMinimumHeight() const
{
    // A window 900 high gives 300; one 300 high would give 100, so the minimum of 120 applies.
    return std::max(kResultsMinimumHeight, mParts.tabView->window()->height() / kResultsShareOfHeight);
}

// Only ever enlarges the results, at the preview's cost. With 300 wanted and a room of 700,
// results of 200 grow to 300 and the preview gets 400; with a room of 500, less than twice 300,
// nothing changes.
void TabLayout::KeepResultsShare()
{
    if (mLayout != kVertical || !PreviewVisible() || mPendingSizes.contains(PreviewSplit()))
        return;
    QSplitter* split = PreviewSplit();
    const int results = Extent(split, mResultsContainer);
    const int wanted = ResultsMinimumHeight();
    // Not while the split is still being laid out smaller than the window
    // will give it: the preview would be squeezed out for good.
    if (results >= wanted || Room(split) < 2 * wanted)
        return;
    // With its signals blocked the split view cannot call the splitterMoved handler, which itself
    // calls this method.
    const QSignalBlocker quiet(split);
    SetSize(split, split->indexOf(mResultsContainer), wanted);
}

bool TabLayout::PreviewVisible() const
{
    // Reads the split view's own sizes, where a collapsed pane counts as 0, and not the visibility
    // of the widget.
    return PreviewSplit()->sizes().value(PreviewSplit()->indexOf(mPreviewContainer)) > 0;
}

// The preview then takes the size saved for the other layout, while the sources pane keeps using
// the same saved width.
void TabLayout::ToggleLayout()
{
    mLayout = mLayout == kHorizontal ? kVertical : kHorizontal;
    ResetLayout();
}

void TabLayout::SetStretchForResize(QSplitter* splitter, bool shrinking)
{
    // The panes' present sizes are the base the change is shared from.
    const QList<int> sizes = splitter->sizes();
    const QSignalBlocker quiet(splitter);
    if (splitter == PreviewSplit()) {
        // The preview keeps its size with Option held or while collapsed;
        // otherwise the other pane keeps its size as the window grows.
        // Side by side, and in both layouts as the window shrinks, the
        // results share the change with it in proportion to their sizes
        // (a split view shares by size between panes that stretch).
        const bool keepPreview =
            (mModifiers() & Qt::AltModifier) || !PreviewVisible();
        const int preview = splitter->indexOf(mPreviewContainer);
        // In the vertical layout with the preview open, growing gives the preview 1 and the
        // results 0, and shrinking gives 1 and 1. With Alt held or the preview collapsed it is 0
        // and 1 in either direction. There are two panes, so 1 - preview is the index of the
        // other.
        splitter->setStretchFactor(preview, keepPreview ? 0 : 1);
        splitter->setStretchFactor(1 - preview, keepPreview || mLayout == kHorizontal || shrinking ? 1 : 0);
    } else {
        // The sources and categories keep their size.
        const int sources = splitter->indexOf(mSourcesCategoriesContainer);
        splitter->setStretchFactor(sources, 0);
        splitter->setStretchFactor(1 - sources, 1);
    }
    // Sets the sizes read at the start again, so that changing the factors does not itself shift
    // the panes; skipped while the split view has no sizes yet.
    if (sizes.size() == 2 && sizes[0] + sizes[1] > 0)
        splitter->setSizes(sizes);
}

// Sees the events of both layout split views, the sources split view and mCategoriesView before
// they handle them. It only reacts and consumes nothing, so their own handling still follows.
bool TabLayout::eventFilter(QObject* watched, QEvent* event)
{
    auto* splitter = qobject_cast<QSplitter*>(watched);
    if (event->type() == QEvent::Show && splitter && mPendingSizes.contains(splitter)) {
        // Waits for the event loop so that showing has finished before sizes are set. By then a
        // new build may have deleted the split view, hence the guarded pointer, or another call
        // may have sized it, hence the second look at the set.
        QTimer::singleShot(0, this, [this, guard = QPointer<QSplitter>(splitter)] {
            if (guard && mPendingSizes.contains(guard))
                ApplySizes(guard);
        });
    } else if (event->type() == QEvent::Resize) {
        if (watched == mCategoriesView) {
            PlaceCategories();
        } else if (splitter && mPendingSizes.contains(splitter)) {
            // Applied once the split view is shown at that size.
            QTimer::singleShot(0, this, [this, guard = QPointer<QSplitter>(splitter)] {
                if (guard && mPendingSizes.contains(guard))
                    ApplySizes(guard);
            });
        } else if (watched == mMainSplitView || watched == mSecondarySplitView) {
            const auto* resize = static_cast<QResizeEvent*>(event);
            const bool across = splitter->orientation() == Qt::Horizontal;
            const int before = across ? resize->oldSize().width() : resize->oldSize().height();
            const int after = across ? resize->size().width() : resize->size().height();
            // The first resize carries an invalid old size of -1, which the test for before > 0
            // keeps from being compared as a real one; it is treated as growing.
            SetStretchForResize(splitter, before > 0 && after < before);
            if (watched == PreviewSplit())
                KeepResultsShare();
            SaveLayout();
        }
    }
    return QObject::eventFilter(watched, event);
}

// Preview toggle

void TabLayout::TogglePreview()
{
    QWidget* window = mParts.tabView->window();
    const QRect visible = window->screen() ? window->screen()->availableGeometry() : QRect();
    const bool horizontal = mLayout == kHorizontal;
    if (PreviewVisible()) {
        // Read before the pane collapses, because PreviewSize measures the container as it is now.
        const int size = PreviewSize();
        mDefaults.SetInteger(PreviewSizeKey(), size);
        SetPreviewSize(0);
        // With the preview now at zero its stretch becomes 0, so the other pane takes the whole
        // change in the window's size.
        SetStretchForResize(PreviewSplit());
        if (horizontal)
            window->resize(window->width() - size, window->height());
        else
            window->resize(window->width(), window->height() - size);
        mPreviewToggledOff = true;
    } else if (mPreviewToggledOff) {
        int size = static_cast<int>(mDefaults.GetInteger(PreviewSizeKey()));
        // Falls back from the saved size to the pane's present one, then to the default of 300, so
        // that the preview never reopens at zero.
        if (size <= 0)
            size = horizontal ? mPreviewPane->width() : mPreviewPane->height();
        if (size <= 0)
            size = static_cast<int>(kDefaultPreviewSize);
        QRect frame = window->geometry();
        if (horizontal) {
            frame.setWidth(frame.width() + size);
            // The window moves only as far as needed to keep its edge on the screen. On a screen
            // from 0 to 1439, a window at 500 grown from 800 to 1100 wide would end at 1599, so it
            // moves left to 340.
            if (visible.isValid() && frame.right() > visible.right())
                frame.moveRight(visible.right());
        } else {
            frame.setHeight(frame.height() + size);
            if (visible.isValid() && frame.bottom() > visible.bottom())
                frame.moveBottom(visible.bottom());
        }
        if (visible.isValid())
            frame = frame.intersected(visible); // cut to fit
        // The preview is still collapsed here, so the room gained goes to the other pane first and
        // SetPreviewSize then takes the preview's part from it.
        SetStretchForResize(PreviewSplit());
        window->setGeometry(frame);
        // The layouts are brought up to date from the window inwards, without waiting for the
        // event loop. Otherwise SetPreviewSize could cut the size to the split view's room before
        // the window grew.
        if (QLayout* layout = window->layout())
            layout->activate();
        if (QLayout* layout = mParts.tabView->layout())
            layout->activate();
        if (QLayout* layout = mSecondaryContainer->layout())
            layout->activate();
        SetPreviewSize(size);
        mDefaults.SetBool(kPreviewCollapsedKey, false);
        mPreviewToggledOff = false;
    } else {
        // SaveLayoutDelayed writes no preview size while it is collapsed, so the saved one dates
        // from when it was open.
        SetPreviewSize(static_cast<int>(mDefaults.GetInteger(PreviewSizeKey())));
    }
    PreviewSplit()->update();
    SaveLayout();
}

// Saving

void TabLayout::SaveLayout()
{
    if (!mSaveLayoutDisabled)
        mSaveTimer->start();
}

void TabLayout::SaveLayoutDelayed()
{
    mDefaults.SetInteger(kModeKey, mLayout);
    mDefaults.SetBool(kPreviewToggledOffKey, mPreviewToggledOff);
    mDefaults.SetBool(kSourcesCollapsedKey, mSourcesCollapsed);
    // Sizes read from a split view not laid out yet would overwrite the user's saved ones.
    if (!mPendingSizes.isEmpty())
        return; // sizes once the split views are laid out
    const bool collapsed = !PreviewVisible();
    mDefaults.SetBool(kPreviewCollapsedKey, collapsed);
    if (!collapsed)
        mDefaults.SetInteger(PreviewSizeKey(), PreviewSize());
    mDefaults.SetInteger(kSourcesSizeKey, SourcesSize());
}

// Sources pane

int TabLayout::SourcesHeaderHeight() const
{
    // The frame counts above and below: a header of 24 with a frame of 1 gives 26.
    return mParts.sources->header()->sizeHint().height() + 2 * mParts.sources->frameWidth();
}

void TabLayout::ClickSourcesHeader()
{
    mSourcesCollapsed = !mSourcesCollapsed;
    // Passing true gives a reopened outline the height of all its rows, even if the categories
    // panel gets less than it needs.
    SmartSourcesCategoriesSplitViewAdjust(true);
    SaveLayout();
}

// Turns a drag of the handle into the collapsed state. With a header height of 26, dragging an
// open pane to 20 collapses it to its header, and dragging a collapsed one to 60 opens it.
void TabLayout::SourcesSplitterMoved()
{
    if (mAdjustingSources)
        return;
    const int header = SourcesHeaderHeight();
    const int size = mSourcesCatSplitView->sizes().value(0);
    if (size == 0) {
        // Collapsed by the drag: down to its header, or back from it.
        mSourcesCollapsed = !mSourcesCollapsed;
        SmartSourcesCategoriesSplitViewAdjust(true);
    } else if (size <= header && !mSourcesCollapsed) {
        mSourcesCollapsed = true;
        SmartSourcesCategoriesSplitViewAdjust(true);
    } else if (size > header && mSourcesCollapsed) {
        mSourcesCollapsed = false;
        // The dragged height is kept as it is; only the minimum rises again, to 47 for a header of
        // 26.
        mParts.sources->setMinimumHeight(header + kSourcesRowRoom);
    }
    SaveLayout();
}

// Sizes the sources pane for its visible rows or its header alone. keepRoom skips the comparison
// with what the categories panel needs. Expanding, collapsing, a header click, the strip's
// animation and the first sizing all end here.
void TabLayout::SmartSourcesCategoriesSplitViewAdjust(bool keepRoom)
{
    QTreeView* sources = mParts.sources;
    const int header = SourcesHeaderHeight();
    int size = header;
    if (mSourcesCollapsed) {
        sources->setMinimumHeight(header);
    } else {
        // The walk goes from each visible row to the next one below, so children count only while
        // their branch is open.
        int rows = 0;
        if (sources->model())
            for (QModelIndex at = sources->model()->index(0, 0); at.isValid(); at = sources->indexBelow(at))
                ++rows;
        // Every row is taken to be as high as the first.
        const int rowHeight = rows > 0 ? sources->sizeHintForRow(0) : 0;
        const int wanted = header + 1 + rows * rowHeight;
        size = wanted;
        if (!keepRoom) {
            const QList<int> sizes = mSourcesCatSplitView->sizes();
            const int room = sizes.value(0) + sizes.value(1);
            const int needed = (mParts.paneHeight ? mParts.paneHeight() : 0) +
                               (mStatusBox->isVisible() ? mStatusBox->height() : -1);
            // With a header of 26 and ten rows of 20, wanted is 227. In a room of 400, a panel of
            // 250 with the strip hidden needs 249, so the outline gets 151. A panel of 350 would
            // leave it 51, which is raised to 79; an outline that wants less than 79 gets just
            // what it wants.
            if (wanted + needed > room) {
                size = room - needed;
                if (size < kSourcesShareMinimum)
                    size = std::min(kSourcesShareMinimum, wanted);
            }
        }
        sources->setMinimumHeight(header + kSourcesRowRoom);
    }
    // While this is set, SourcesSplitterMoved does not take the move for a drag by the user.
    mAdjustingSources = true;
    SetSize(mSourcesCatSplitView, 0, size);
    mAdjustingSources = false;
}

// Index-status strip

void TabLayout::SetIndexStatusStrip(QWidget* strip, int height)
{
    // The box takes over the new strip, and the previous one is deleted. Passing the same strip
    // again only changes the height. The strip must not be null.
    if (strip != mStatusStrip) {
        delete mStatusStrip;
        mStatusStrip = strip;
        strip->setParent(mStatusBox);
    }
    mIndexStatusHeight = height;
    AdjustIndexStatus();
}

void TabLayout::ToggleIndexStatus()
{
    mIndexStatusVisible = !mIndexStatusVisible;
    // Written at once and not through the save timer, as SaveLayoutDelayed does not store this
    // flag.
    mDefaults.SetBool(kIndexStatusVisibleKey, mIndexStatusVisible);
    mStatusAnimation->stop();
    // Each run covers the full range, so a toggle in the middle of an animation starts again from
    // the end being left and not from the height reached.
    mStatusAnimation->setStartValue(mIndexStatusVisible ? 0.0 : 1.0);
    mStatusAnimation->setEndValue(mIndexStatusVisible ? 1.0 : 0.0);
    mStatusAnimation->start();
}

void TabLayout::AdjustIndexStatus()
{
    AnimationProgress(mIndexStatusVisible ? 1 : 0);
}

void TabLayout::AnimationProgress(double v)
{
    // Half way through, a strip of 40 gives 20. Hidden is -1 and not 0, and PlaceCategories hides
    // the box for either value.
    mStatusHeight = v > 0 ? static_cast<int>(std::lround(v * mIndexStatusHeight)) : -1;
    // Has to come first: the sources adjustment reads the status box's visibility and height,
    // which are set here.
    PlaceCategories();
    SmartSourcesCategoriesSplitViewAdjust(false);
    mCategoriesView->repaint();
}

void TabLayout::PlaceCategories()
{
    const int width = mCategoriesView->width();
    const int dimension = mCategoriesView->height();
    const int h = mStatusHeight;
    if (h > 0) {
        // In a view 500 high with h at 40, the box starts at 458 and is 42 high, while the panel
        // ends at 460. The two overlap by 2, which is why the box is raised.
        mStatusBox->setGeometry(0, dimension - (h + 2), width, h + 2);
        // The strip keeps its full height during the animation and is clipped by the box, so it
        // slides into view without being squeezed. At h = 20 only its top 20 show.
        mStatusStrip->setGeometry(0, 2, width, mIndexStatusHeight);
        mStatusBox->show();
        mStatusBox->raise();
    } else {
        mStatusBox->hide();
    }
    // With the strip hidden h is -1, so the panel reaches one pixel past the bottom of the view.
    mParts.categories->setGeometry(0, 0, width, dimension - h);
}
