// The preview tab's toolbars: one kind per document (PDF, web, text), their
// items, what is shown (saved per toolbar identifier), validation and
// actions on the engine's views.

#include "app/preview/previewtoolbars.h"

#include <QAction>
#include <QApplication>
#include <QFontDialog>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLineEdit>
#include <QMainWindow>
#include <QProgressBar>
#include <QStyle>
#include <QToolBar>
#include <QTimer>
#include <QToolButton>

#include "app/preview/largetextview.h"
#include "app/preview/previewcontroller.h"
#include "app/preview/previewtab.h"
#include "app/preview/previewviews.h"
#include "app/shell/userdefaults.h"

namespace {

// Looks the key up in the "DocToolbar" translation context. Without a translation Qt returns the
// key itself, so a key doubles as the English text and must be readable.
QString ToolbarText(const char* key)
{
    return QCoreApplication::translate("DocToolbar", key);
}

// Same lookup in the separate context "DocToolbar2", used here for the tooltips of the embedded
// controls. A text added to one context is not found through the other function.
QString ControlText(const char* key)
{
    return QCoreApplication::translate("DocToolbar2", key);
}

// Handed to AddSpace for the flexible and the plain space alike.
constexpr int kSpaceWidth = 16;

// Look of a plain button. The label is the string SetupToolbar passes to ToolbarText; the
// identifier serves as the key only for items without an entry here. Embedded controls, separators
// and spaces have no entry.
struct ItemLook {
    const char* identifier;
    const char* label;
    QStyle::StandardPixmap icon;
};

// Labels (table "DocToolbar", the identifier as key) and stand-in icons.
const ItemLook kLooks[] = {
    {kPrevPageItemID, "Previous Page", QStyle::SP_ArrowUp},
    {kNextPageItemID, "Next Page", QStyle::SP_ArrowDown},
    {kZoomInItemID, "Zoom In", QStyle::SP_ArrowForward},
    {kZoomOutItemID, "Zoom Out", QStyle::SP_ArrowBack},
    {kZoomActualItemID, "Actual Size", QStyle::SP_FileDialogDetailedView},
    {kZoomToFitItemID, "Zoom to Fit", QStyle::SP_TitleBarMaxButton},
    {kRotateLeftItemID, "Rotate Left", QStyle::SP_BrowserReload},
    {kRotateRightItemID, "Rotate Right", QStyle::SP_BrowserReload},
    {kToggleDrawerItemID, "Drawer", QStyle::SP_FileDialogListView},
    {kPrintItemID, "Print", QStyle::SP_DialogSaveButton},
    {kShowFontsItemID, "Fonts", QStyle::SP_FileDialogInfoView},
    {kCustomizeItemID, "Customize", QStyle::SP_FileDialogContentsView},
};

// Linear search of the table. The result points into static data, and null means there is no
// entry; SetupToolbar then falls back to the identifier as label.
const ItemLook* LookOf(const QString& identifier)
{
    for (const ItemLook& look : kLooks)
        if (identifier == QLatin1String(look.identifier))
            return &look;
    return nullptr;
}

} // namespace

// SegmentedControl

SegmentedControl::SegmentedControl(const QStringList& tooltips, bool selecting, QWidget* parent) : QWidget(parent)
{
    // With selecting on, the segments are checkable and exactly one stays checked after a click;
    // with it off, they are momentary push buttons. Nothing is checked at first, so
    // SelectedSegment gives -1 until SetSelectedSegment or a click.
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    for (int i = 0; i < tooltips.size(); ++i) {
        auto* segment = new QToolButton(this);
        segment->setToolTip(tooltips[i]);
        segment->setCheckable(selecting);
        segment->setAutoRaise(false);
        // Arrows appear only on a momentary control with exactly two segments: index 0 points
        // left, index 1 right.
        segment->setArrowType(tooltips.size() == 2 && !selecting ? (i == 0 ? Qt::LeftArrow : Qt::RightArrow)
                                                                : Qt::NoArrow);
        // There are two captions only: index 0 gets "Aa" and each later one "T".
        if (selecting)
            segment->setText(i == 0 ? QStringLiteral("Aa") : QStringLiteral("T"));
        // Qt has already toggled a checkable button when clicked arrives, so clicking the checked
        // segment would leave none selected. SetSelectedSegment checks it again and unchecks the
        // others before segmentClicked goes out, so receivers see the new selection. setChecked
        // does not emit clicked, so this does not recurse.
        connect(segment, &QToolButton::clicked, this, [this, i, selecting] {
            if (selecting)
                SetSelectedSegment(i);
            emit segmentClicked(i);
        });
        layout->addWidget(segment);
        mSegments.push_back(segment);
    }
}

void SegmentedControl::SetSegmentEnabled(int index, bool enabled)
{
    Segment(index)->setEnabled(enabled);
}

bool SegmentedControl::IsSegmentEnabled(int index) const
{
    // Also false while the whole control is disabled, because Qt counts the children of a disabled
    // widget as disabled.
    return Segment(index)->isEnabled();
}

int SegmentedControl::SelectedSegment() const
{
    // The lowest checked index, or -1 when no segment is checked.
    for (size_t i = 0; i < mSegments.size(); ++i)
        if (mSegments[i]->isChecked())
            return static_cast<int>(i);
    return -1;
}

void SegmentedControl::SetSelectedSegment(int index)
{
    // Visits each segment so that the selection stays exclusive. An index that matches none, such
    // as -1, clears the selection.
    for (size_t i = 0; i < mSegments.size(); ++i)
        mSegments[i]->setChecked(static_cast<int>(i) == index);
}

// The toolbars of PreviewTabController.

QString PreviewTabController::ToolbarIdentifier(ToolbarKind kind)
{
    switch (kind) {
    case ToolbarKind::kPDF: return QLatin1String(kPDFToolbarIdentifier);
    case ToolbarKind::kWeb: return QLatin1String(kWebToolbarIdentifier);
    case ToolbarKind::kText: return QLatin1String(kTextToolbarIdentifier);
    // kNone has no identifier. SetupToolbar and SaveToolbarConfiguration leave before they would
    // use the empty string as a settings key.
    default: return QString();
    }
}

QStringList PreviewTabController::DefaultItemIdentifiers(ToolbarKind kind)
{
    // The list has two uses: its order is the order in which SetupToolbar creates the items, and
    // its content is the set shown when nothing else applies. An identifier may repeat, as the
    // separator does for PDF. The flexible space pushes the drawer item to the far end.
    switch (kind) {
    case ToolbarKind::kPDF:
        return {kTogglePlainTextItemID, kBackForwardItemID, kPrevPageItemID,   kNextPageItemID,
                kSeparatorItemID,       kZoomInItemID,      kZoomOutItemID,    kZoomActualItemID,
                kZoomToFitItemID,       kSeparatorItemID,   kPrintItemID,      kFlexibleSpaceItemID,
                kToggleDrawerItemID};
    case ToolbarKind::kWeb:
        return {kTogglePlainTextItemID, kBackForwardItemID, kSeparatorItemID, kZoomInItemID,        kZoomOutItemID,
                kZoomActualItemID,      kSeparatorItemID,   kPrintItemID,     kFlexibleSpaceItemID, kToggleDrawerItemID};
    case ToolbarKind::kText:
        return {kTogglePlainTextItemID, kZoomInItemID,    kZoomOutItemID, kZoomActualItemID,    kShowFontsItemID,
                kSeparatorItemID,       kPrintItemID,     kFlexibleSpaceItemID, kToggleDrawerItemID};
    default:
        return {};
    }
}

QStringList PreviewTabController::AllowedItemIdentifiers(ToolbarKind kind)
{
    // What the user may show or hide for this kind. It must contain the default items too, since
    // SetToolbarItemVisible refuses an identifier that is missing here. Order matters only for
    // items outside the default list, which SetupToolbar appends in this order.
    switch (kind) {
    case ToolbarKind::kPDF:
        return {kTogglePlainTextItemID, kBackForwardItemID, kPrevPageItemID,    kNextPageItemID,     kGoPageItemID,
                kZoomInItemID,          kZoomOutItemID,     kZoomActualItemID,  kZoomToFitItemID,    kZoomToItemID,
                kRotateLeftItemID,      kRotateRightItemID, kToggleDrawerItemID, kPrintItemID,       kCustomizeItemID,
                kFlexibleSpaceItemID,   kSpaceItemID,       kSeparatorItemID};
    case ToolbarKind::kWeb:
        return {kTogglePlainTextItemID, kBackForwardItemID, kZoomInItemID,       kZoomOutItemID,
                kZoomActualItemID,      kToggleDrawerItemID, kPrintItemID,       kCustomizeItemID,
                kFlexibleSpaceItemID,   kSpaceItemID,        kSeparatorItemID};
    case ToolbarKind::kText:
        return {kTogglePlainTextItemID, kZoomInItemID,    kZoomOutItemID,       kZoomActualItemID,
                kShowFontsItemID,       kToggleDrawerItemID, kPrintItemID,      kCustomizeItemID,
                kFlexibleSpaceItemID,   kSpaceItemID,     kSeparatorItemID};
    default:
        return {};
    }
}

void PreviewTabController::SetupToolbar()
{
    // Rebuilds the toolbar from nothing: choose the kind from the engine's pane, drop the old
    // toolbar, create the controls and an action per item, then apply visibility and validate. It
    // does not put the result into a window; SetToolbar does that. The old toolbar is deleted at
    // once, so this must not run inside a signal from one of its own controls.
    ToolbarKind kind = ToolbarKind::kNone;
    switch (mPreviewController->CurrentPane()) {
    case PreviewController::Pane::kPDF: kind = ToolbarKind::kPDF; break;
    case PreviewController::Pane::kWeb: kind = ToolbarKind::kWeb; break;
    case PreviewController::Pane::kText:
    // A waiting engine gets the text toolbar. As long as neither text view exists, ValidateToolbar
    // keeps its zoom and font items disabled.
    case PreviewController::Pane::kWaiting: kind = ToolbarKind::kText; break;
    default: break;
    }
    // The old toolbar goes, with its controls.
    mToolbarItems.Clear();
    // These are plain pointers to children of the old toolbar, so the list is emptied before the
    // toolbar is deleted. Otherwise the next ValidateToolbar would call destroyed items.
    mControlItems.clear();
    if (QToolBar* old = mToolbar.data()) {
        // The cast gives null for a toolbar that sits in no window, for example after another
        // tab's SetToolbar unparented it. It is deleted either way, and the QPointer members to it
        // and its controls become null.
        if (auto* window = qobject_cast<QMainWindow*>(old->parentWidget()))
            window->removeToolBar(old);
        delete old;
    }
    // Stored before the early return, so that for kNone saving is skipped; mToolbar is null by
    // then, which stops ValidateToolbar as well.
    mToolbarKind = kind;
    if (kind == ToolbarKind::kNone)
        return;

    QToolBar* toolbar = ToolbarItems::NewToolbar(ToolbarIdentifier(kind), ToolbarText("Toolbar"));
    mToolbar = toolbar;
    // Qt emits this signal only under the custom context menu policy, with a position in toolbar
    // coordinates that ShowToolbarMenu maps to the screen.
    connect(toolbar, &QToolBar::customContextMenuRequested, this, &PreviewTabController::ShowToolbarMenu);

    // Segment 0 is the rich display and 1 the plain text. The same numbers go to ToggleTextOnly as
    // the wanted state, and the validator below sets them from DisplayedAsTextOnly.
    auto* textOnly = new SegmentedControl({ControlText("Rich Display"), ControlText("Plain Text Display")}, true);
    mTogglePlainTextBtn = textOnly;
    // The switch rebuilds the toolbar, its own parent: after the click.
    connect(textOnly, &SegmentedControl::segmentClicked, this, [this](int segment) {
        // Having the tab as context drops the pending call if the tab is destroyed before the
        // event loop gets to it.
        QTimer::singleShot(0, this, [this, segment] { ToggleTextOnly(segment); });
    });
    auto* backForward = new SegmentedControl({ControlText("Back"), ControlText("Forward")}, false);
    mBackForwardBtn = backForward;
    connect(backForward, &SegmentedControl::segmentClicked, this, [this](int segment) {
        if (MoreWebView* web = mPreviewController->WebView())
            segment == 0 ? web->backward() : web->forward();
        // A step through the history changes what lies behind and ahead, so both segments are
        // evaluated again.
        ValidateToolbar();
    });
    mGoToPageField = new QLineEdit;
    mGoToPageField->setObjectName(QStringLiteral("mGoToPageField"));
    mGoToPageField->setToolTip(ControlText("Go To Page\u2026"));
    // With a validator set, QLineEdit emits returnPressed only for acceptable input, so an empty
    // field or 0 does not reach GoToPageFromField. The upper bound is not the document's page
    // count: 500 in a document of 10 pages still passes.
    mGoToPageField->setValidator(new QIntValidator(1, 1000000, mGoToPageField));
    mGoToPageField->setFixedWidth(56);
    connect(mGoToPageField, &QLineEdit::returnPressed, this, &PreviewTabController::GoToPageFromField);
    mZoomToScaleField = new QLineEdit;
    mZoomToScaleField->setObjectName(QStringLiteral("mZoomToScaleField"));
    mZoomToScaleField->setToolTip(ControlText("Scale\u2026"));
    mZoomToScaleField->setFixedWidth(56);
    // This field has no validator, so ZoomToField is called with whatever text stands in it,
    // including none.
    connect(mZoomToScaleField, &QLineEdit::returnPressed, this, &PreviewTabController::ZoomToField);

    // Default items in their order, then the other allowed ones (hidden
    // unless the saved configuration shows them).
    QStringList order = DefaultItemIdentifiers(kind);
    // For PDF this puts the page field, the scale field, both rotations and Customize after the
    // drawer item. They are created even when hidden, so showing one later only changes its
    // visibility and needs no rebuild.
    for (const QString& identifier : AllowedItemIdentifiers(kind))
        if (!order.contains(identifier) && !ToolbarItems::IsFixed(identifier))
            order << identifier;
    for (const QString& identifier : order) {
        QAction* action = nullptr;
        QWidget* control = nullptr;
        if (identifier == QLatin1String(kTogglePlainTextItemID))
            control = mTogglePlainTextBtn;
        else if (identifier == QLatin1String(kBackForwardItemID))
            control = mBackForwardBtn;
        else if (identifier == QLatin1String(kGoPageItemID))
            control = mGoToPageField;
        else if (identifier == QLatin1String(kZoomToItemID))
            control = mZoomToScaleField;
        if (control) {
            // The toolbar takes ownership of the control. From here on it is shown and hidden
            // through the returned action, not through the widget itself.
            action = toolbar->addWidget(control);
            // A control item asks the tab whether it is enabled.
            auto* item = new MoreToolbarItem(ToolbarText(identifier.toUtf8().constData()), toolbar);
            item->setObjectName(identifier);
            // Returns whether the control is enabled, and refreshes the segments on the way. The
            // identifier is captured by value because the loop variable is gone when the validator
            // runs.
            item->mValidator = [this, identifier](MoreToolbarItem*) {
                const PreviewController& engine = *mPreviewController;
                if (identifier == QLatin1String(kTogglePlainTextItemID)) {
                    // Selecting a segment from code does not emit segmentClicked, so bringing the
                    // switch in line with the engine does not trigger another ToggleTextOnly.
                    if (mTogglePlainTextBtn)
                        mTogglePlainTextBtn->SetSelectedSegment(engine.DisplayedAsTextOnly() ? 1 : 0);
                    return engine.TextOnlyToggleable();
                }
                if (identifier == QLatin1String(kBackForwardItemID)) {
                    // Our PDF view keeps no history: back and forward are
                    // the web view's.
                    MoreWebView* web = engine.WebView();
                    // Each direction is enabled on its own, while the return value covers the
                    // control as a whole. With a web view but no history, the control is enabled
                    // and both segments are disabled.
                    if (mBackForwardBtn) {
                        mBackForwardBtn->SetSegmentEnabled(0, web && web->isBackwardAvailable());
                        mBackForwardBtn->SetSegmentEnabled(1, web && web->isForwardAvailable());
                    }
                    return web != nullptr;
                }
                // What remains are the page and the scale field, which need a PDF view.
                return engine.PdfView() != nullptr;
            };
            // The item is not in the toolbar itself; this connection carries its enabled state
            // over to the widget. The control is the connection's context, so the link ends when
            // the control is destroyed.
            connect(item, &QAction::changed, control, [control, item] { control->setEnabled(item->isEnabled()); });
            mControlItems.push_back(item);
        } else if (identifier == QLatin1String(kSeparatorItemID)) {
            action = toolbar->addSeparator();
        } else if (identifier == QLatin1String(kFlexibleSpaceItemID) || identifier == QLatin1String(kSpaceItemID)) {
            action = ToolbarItems::AddSpace(toolbar, identifier, kSpaceWidth);
        } else {
            // A plain button. Without a table entry, the identifier itself is the translation key
            // of its label.
            const ItemLook* look = LookOf(identifier);
            const QString label = ToolbarText(look ? look->label : identifier.toUtf8().constData());
            action = toolbar->addAction(QApplication::style()->standardIcon(look ? look->icon : QStyle::SP_CustomBase),
                                        label);
            action->setToolTip(label);
            connect(action, &QAction::triggered, this, [this, identifier] { ToolbarAction(identifier); });
        }
        // Repeated identifiers are added once per occurrence, so both PDF separators are
        // registered.
        mToolbarItems.Add(identifier, action);
    }
    // Separators and spaces stay where the default order put them.
    mToolbarItems.Apply(mDefaults ? ToolbarItems::Saved(*mDefaults, ToolbarIdentifier(kind).toStdString(),
                                                        DefaultItemIdentifiers(kind))
                                  : DefaultItemIdentifiers(kind));
    // Comes last because it needs the finished items and controls; it also fills in the scale
    // field.
    ValidateToolbar();
}

void PreviewTabController::SetToolbar(QMainWindow* window)
{
    // The search returns its own list, so unparenting toolbars inside the loop does not disturb
    // it. If this tab has no toolbar, mToolbar is null and each direct toolbar of the window is
    // taken out.
    for (QToolBar* shown : window->findChildren<QToolBar*>(Qt::FindDirectChildrenOnly))
        if (shown != mToolbar) {
            window->removeToolBar(shown);
            // removeToolBar only takes the toolbar out of the layout and hides it. Clearing the
            // parent as well keeps it from being destroyed with this window and lets the parent
            // check below succeed when its tab installs it again.
            shown->setParent(nullptr);
        }
    // A toolbar already in this window is left in place. Otherwise addToolBar reparents it, and
    // show is needed because an earlier removal left it hidden.
    if (mToolbar && mToolbar->parentWidget() != window) {
        window->addToolBar(Qt::TopToolBarArea, mToolbar);
        mToolbar->show();
    }
}

QAction* PreviewTabController::ToolbarItem(const QString& identifier) const
{
    return mToolbarItems.Item(identifier);
}

QStringList PreviewTabController::VisibleToolbarItems() const
{
    return mToolbarItems.Visible();
}

void PreviewTabController::SaveToolbarConfiguration() const
{
    // Without defaults, a changed selection lasts only until the next SetupToolbar. The key is the
    // kind's identifier, the same one SetupToolbar reads.
    if (mDefaults && mToolbarKind != ToolbarKind::kNone)
        mToolbarItems.Save(*mDefaults, ToolbarIdentifier(mToolbarKind).toStdString());
}

void PreviewTabController::SetToolbarItemVisible(const QString& identifier, bool visible)
{
    QAction* action = ToolbarItem(identifier);
    // Only items of the current kind can be switched. Fixed ones are refused, as are identifiers
    // without an action; nothing is saved then.
    if (!action || ToolbarItems::IsFixed(identifier) || !AllowedItemIdentifiers(mToolbarKind).contains(identifier))
        return;
    // For an embedded control this is the action returned by addWidget, so the widget disappears
    // with it.
    action->setVisible(visible);
    SaveToolbarConfiguration();
}

void PreviewTabController::ShowToolbarMenu(const QPoint& at)
{
    // Reached from the context menu signal and from the Customize item, which passes the lower
    // left corner of the toolbar.
    if (!mToolbar)
        return;
    // Actions made by addWidget carry no text, so for embedded controls the identifier is
    // translated instead; plain buttons already have their label.
    auto label = [](const QString& identifier, QAction* item) {
        return item->text().isEmpty() ? ToolbarText(identifier.toUtf8().constData()) : item->text();
    };
    mToolbarItems.ExecMenu(
        mToolbar, mToolbar->mapToGlobal(at), AllowedItemIdentifiers(mToolbarKind), label,
        [this](const QString& identifier, bool visible) { SetToolbarItemVisible(identifier, visible); },
        ToolbarText("Restore Default Items"), [this] {
            // Restoring takes effect at once and is saved like a choice of the user, replacing the
            // earlier selection.
            mToolbarItems.Apply(DefaultItemIdentifiers(mToolbarKind));
            SaveToolbarConfiguration();
        });
}

void PreviewTabController::ValidateToolbar()
{
    // Documents without a toolbar end here, so the scale field is not updated for them either.
    if (!mToolbar)
        return;
    // Two passes: embedded controls decide through their validators, then the loop below sets the
    // plain buttons.
    for (MoreToolbarItem* item : mControlItems)
        item->Validate();
    MorePDFView* pdf = mPreviewController->PdfView();
    for (const auto& [identifier, action] : mToolbarItems.All()) {
        if (ToolbarItems::IsFixed(identifier) || action->objectName() != identifier)
            continue;
        // Items without a rule below, such as Print, the drawer or the rotations, stay enabled.
        bool enabled = true;
        // Pages count from 0. In a document of 10 pages, page 0 disables Previous, and page 9
        // disables Next because 9 + 1 is not below 10.
        if (identifier == QLatin1String(kPrevPageItemID))
            enabled = pdf && pdf->CurrentPage() > 0;
        else if (identifier == QLatin1String(kNextPageItemID))
            enabled = pdf && pdf->CurrentPage() + 1 < pdf->PageCount();
        else if (identifier == QLatin1String(kZoomInItemID) || identifier == QLatin1String(kZoomOutItemID) ||
                 identifier == QLatin1String(kZoomActualItemID))
            enabled = mToolbarKind != ToolbarKind::kText || mPreviewController->TextView() != nullptr ||
                      mPreviewController->LargeTextView() != nullptr;
        else if (identifier == QLatin1String(kShowFontsItemID))
            enabled = mPreviewController->TextView() != nullptr || mPreviewController->LargeTextView() != nullptr;
        // The four embedded controls are left out: no rule above covers them, so enabled is still
        // true and would say nothing about the state their validators have just determined.
        if (identifier != QLatin1String(kTogglePlainTextItemID) && identifier != QLatin1String(kBackForwardItemID) &&
            identifier != QLatin1String(kGoPageItemID) && identifier != QLatin1String(kZoomToItemID))
            action->setEnabled(enabled);
    }
    UpdateZoomField();
}

void PreviewTabController::ToolbarAction(const QString& identifier)
{
    MorePDFView* pdf = mPreviewController->PdfView();
    MoreWebView* web = mPreviewController->WebView();
    MoreTextView* text = mPreviewController->TextView();
    MoreLargeTextView* large = mPreviewController->LargeTextView();
    // Items that do not depend on the kind of view come first. The rest goes to the first view
    // that exists, in the order PDF, large text, then web or text; an identifier the view does not
    // handle does nothing.
    if (identifier == QLatin1String(kPrintItemID)) {
        PrintDocument();
    } else if (identifier == QLatin1String(kToggleDrawerItemID)) {
        SetSidePaneCollapsed(!SidePaneCollapsed());
    } else if (identifier == QLatin1String(kCustomizeItemID)) {
        // Opens the menu just below the toolbar's left edge.
        ShowToolbarMenu(QPoint(0, mToolbar ? mToolbar->height() : 0));
    } else if (identifier == QLatin1String(kShowFontsItemID)) {
        ShowFontPanel();
    } else if (pdf) {
        // The target is clamped, so a click at either end stays put: from page 0, max(0, -1) gives
        // 0, and from page 9 of 10, min(9, 10) gives 9.
        if (identifier == QLatin1String(kPrevPageItemID))
            pdf->GoToPage(std::max(0, pdf->CurrentPage() - 1));
        else if (identifier == QLatin1String(kNextPageItemID))
            pdf->GoToPage(std::min(pdf->PageCount() - 1, pdf->CurrentPage() + 1));
        else if (identifier == QLatin1String(kZoomInItemID))
            pdf->ZoomIn();
        else if (identifier == QLatin1String(kZoomOutItemID))
            pdf->ZoomOut();
        else if (identifier == QLatin1String(kZoomActualItemID))
            pdf->ZoomActualSize();
        else if (identifier == QLatin1String(kZoomToFitItemID))
            pdf->ZoomToFit();
        else if (identifier == QLatin1String(kRotateLeftItemID))
            pdf->RotateLeft();
        else if (identifier == QLatin1String(kRotateRightItemID))
            pdf->RotateRight();
    } else if (large) {
        if (identifier == QLatin1String(kZoomInItemID))
            large->ZoomIn();
        else if (identifier == QLatin1String(kZoomOutItemID))
            large->ZoomOut();
        else if (identifier == QLatin1String(kZoomActualItemID))
            large->ZoomActualSize();
    } else if (web || text) {
        // The web view wins if both exist. When it is null, the condition above guarantees that
        // text is not.
        if (identifier == QLatin1String(kZoomInItemID))
            web ? web->ZoomIn() : text->ZoomIn();
        else if (identifier == QLatin1String(kZoomOutItemID))
            web ? web->ZoomOut() : text->ZoomOut();
        else if (identifier == QLatin1String(kZoomActualItemID))
            web ? web->ZoomActualSize() : text->ZoomActualSize();
    }
    // Turning a page or zooming changes which buttons apply and what the scale field shows, so
    // both are refreshed after each action.
    ValidateToolbar();
}

void PreviewTabController::ShowFontPanel()
{
    MoreTextView* text = mPreviewController->TextView();
    MoreLargeTextView* large = mPreviewController->LargeTextView();
    // Only the two text views have a plain text font to choose; for other documents nothing opens.
    if (!text && !large)
        return;
    bool chosen = false;
    // The modal dialog starts from the current font of the view, the ordinary text view taking
    // precedence. On cancel Qt returns that same starting font, so only the flag tells whether the
    // user chose one.
    const QFont font = QFontDialog::getFont(&chosen, text ? text->PlainTextFont() : large->PlainTextFont(),
                                            text ? text->window() : large->window());
    if (!chosen)
        return;
    if (text)
        text->SetPlainTextFont(font);
    else
        large->SetPlainTextFont(font);
}
