/*
 * Turns the selected result rows into one path, size, kind and pair of dates, and keeps the list
 * of hit snippets that a menu and two arrow buttons step through. UpdateInfo reads the rows from
 * the search tab and fills the labels, then lets ArrangeInfoFields choose a layout wide enough for
 * the new texts. Snippets arrive through AddOccurrence and become menu items when the menu opens.
 * A move changes mOccurrencesCurrent, which counts from 0, then refreshes the buttons and tells
 * the preview. The snippet list and the menu must be cleared together, because an item's place in
 * the menu is its index in the list.
 */
#include "app/preview/infoviewcontroller.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMimeDatabase>
#include <QProgressBar>
#include <QPushButton>
#include <QMouseEvent>
#include <QEvent>
#include <QThreadPool>
#include <QTimer>
#include <QToolButton>
#include <QWidgetAction>

#include <malloc.h>

#include <algorithm>

#include "app/preview/previewcontroller.h"
#include "app/shell/systemutils.h"
#include "app/widgets/genericpathcontrol.h"

namespace {

const QChar kEllipsis(0x2026);

// The strings are looked up in the "PreviewController" translation context, not under this class's
// own name.
QString Text(const char* english)
{
    return QCoreApplication::translate("PreviewController", english);
}

// An invalid date gives an empty text, so a result whose file is not on disk leaves the date
// labels blank.
QString DateText(const QDateTime& date)
{
    return date.isValid() ? QLocale().toString(date, QLocale::ShortFormat) : QString();
}

// A snippet in the occurrences menu: a click chooses it.
class SnippetLabel : public QLabel {
public:
    SnippetLabel(const QString& html, QAction* action, QMenu* menu) : QLabel(html, menu), mAction(action), mMenu(menu)
    {
        // Set explicitly, so that Qt does not guess from the content whether the text is markup.
        setTextFormat(Qt::RichText);
        setContentsMargins(8, 2, 8, 2);
    }

protected:
    // A widget inside a menu receives the click itself, so the menu is closed and the action
    // triggered by hand. Buttons other than the left one do nothing.
    void mouseReleaseEvent(QMouseEvent* event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        // The pop-up closes before the action runs, so it no longer covers the window when the
        // preview moves.
        mMenu->close();
        mAction->trigger();
    }

private:
    QAction* mAction;
    QMenu* mMenu;
};

// From this many occurrences on, their memory is given back when cleared.
constexpr size_t kManyOccurrences = 10000;

} // namespace

InfoViewController::InfoViewController(PreviewSearchTab* tab, QWidget* parent) : QObject(parent), mSearchTab(tab)
{
    // The widgets must exist before the next call, which writes to the occurrence buttons.
    BuildView(parent);
    UpdateOccurrencesWidgets(-1);
}

void InfoViewController::BuildView(QWidget* parent)
{
    // The view is a child of the parent widget, which therefore owns it; this controller only
    // keeps a pointer.
    mInfoView = new QWidget(parent);
    mInfoView->setObjectName(QStringLiteral("mInfoView"));
    auto* layout = new QGridLayout(mInfoView);
    layout->setContentsMargins(4, 2, 4, 2);
    const auto field = [&](const char* name) {
        auto* label = new QLabel(mInfoView);
        label->setObjectName(QLatin1String(name));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        return label;
    };
    mInfoPath = new GenericPathControl(mInfoView);
    mInfoPath->setObjectName(QStringLiteral("mInfoPath"));
    // Nothing is dragged out of the path.
    mInfoPath->setDragEnabled(false);
    connect(mInfoPath, &GenericPathControl::componentClicked, this, &InfoViewController::ClickOnPath);
    mInfoKind = field("mInfoKind");
    mInfoSize = field("mInfoSize");
    mInfoDateCreated = field("mInfoDateCreated");
    mInfoDateModified = field("mInfoDateModified");
    mInfoGrid = layout;
    layout->addWidget(mInfoPath, 0, 0, 1, 4);

    auto* occurrences = new QHBoxLayout;
    mPreviousOccurrenceBtn = new QToolButton(mInfoView);
    mPreviousOccurrenceBtn->setObjectName(QStringLiteral("mPreviousOccurrenceBtn"));
    mPreviousOccurrenceBtn->setArrowType(Qt::UpArrow);
    mNextOccurrenceBtn = new QToolButton(mInfoView);
    mNextOccurrenceBtn->setObjectName(QStringLiteral("mNextOccurrenceBtn"));
    mNextOccurrenceBtn->setArrowType(Qt::DownArrow);
    mOccurrencesBtn = new QPushButton(mInfoView);
    mOccurrencesBtn->setObjectName(QStringLiteral("mOccurrencesBtn"));
    mOccurrencesBtn->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    mOccurrencesMenu = new QMenu(mOccurrencesBtn);
    mOccurrencesBtn->setMenu(mOccurrencesMenu);
    connect(mOccurrencesMenu, &QMenu::aboutToShow, this, &InfoViewController::FillOccurrencesMenu);
    mProgress = new QProgressBar(mInfoView);
    mProgress->setObjectName(QStringLiteral("mProgress"));
    // A range of 0 to 1 is the idle state; AnimateProgress switches to the busy one.
    mProgress->setRange(0, 1);
    mProgress->setTextVisible(false);
    mProgress->setMaximumWidth(60);
    mProgress->hide();
    occurrences->addWidget(mProgress);
    occurrences->addWidget(mOccurrencesBtn);
    occurrences->addWidget(mPreviousOccurrenceBtn);
    occurrences->addWidget(mNextOccurrenceBtn);
    mOccurrencesLayout = occurrences;
    layout->setColumnStretch(0, 1);
    // Forced, because the fields are not in the grid yet: mInfoArrangement starts as kOneLine, and
    // an equal result would return early and leave them out.
    ArrangeInfoFields(true);
    // Resizes of the view reach this object through eventFilter, which picks the arrangement
    // again.
    mInfoView->installEventFilter(this);

    connect(mPreviousOccurrenceBtn, &QToolButton::clicked, this, &InfoViewController::GoToPreviousOccurrence);
    connect(mNextOccurrenceBtn, &QToolButton::clicked, this, &InfoViewController::GoToNextOccurrence);
}

bool InfoViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == mInfoView && event->type() == QEvent::Resize)
        ArrangeInfoFields(false);
    return QObject::eventFilter(watched, event);
}

void InfoViewController::ArrangeInfoFields(bool force)
{
    // One line for the kind, size and dates where they fit, else two
    // columns (kind and size over the dates), else one field a line: a
    // date is never cut.
    const QMargins margins = mInfoGrid->contentsMargins();
    // The layout may report a negative spacing when the style gives no single value, so it is
    // raised to 0 before it enters the sums.
    const int spacing = std::max(0, mInfoGrid->horizontalSpacing());
    const auto wide = [](QLabel* label) { return label->sizeHint().width(); };
    // For example, with margins of 4 and 4, a spacing of 6, fields 80, 50, 120 and 120 wide and
    // buttons 100 wide, one line needs 8 + 100 + 24 + 370 = 502 pixels. Two columns need 8 + 24 +
    // 120 + 120 = 272. A view 400 wide then gets two columns, and one 200 wide gets one field a
    // line.
    const int oneLineWidth = margins.left() + margins.right() + mOccurrencesLayout->sizeHint().width() +
                             4 * spacing + wide(mInfoKind) + wide(mInfoSize) + wide(mInfoDateCreated) +
                             wide(mInfoDateModified);
    // The second column also holds the occurrence buttons (beside the
    // path); the spacing of the grid's five columns in either case.
    const int twoColumnsWidth = margins.left() + margins.right() + 4 * spacing +
                                std::max(wide(mInfoKind), wide(mInfoDateCreated)) +
                                std::max({wide(mInfoSize), wide(mInfoDateModified),
                                          mOccurrencesLayout->sizeHint().width()});
    const int width = mInfoView->width();
    const Arrangement arrangement = width >= oneLineWidth      ? Arrangement::kOneLine
                                    : width >= twoColumnsWidth ? Arrangement::kTwoColumns
                                                               : Arrangement::kOneFieldALine;
    // Leaves the grid alone while the choice stays the same, so an ordinary resize does not
    // rebuild it.
    if (!force && arrangement == mInfoArrangement)
        return;
    mInfoArrangement = arrangement;
    // Everything is taken out before it is placed anew, as the cells and spans differ between
    // arrangements. Removal deletes neither the labels nor the button layout, and each case below
    // must add all five back.
    for (QWidget* field : {static_cast<QWidget*>(mInfoKind), static_cast<QWidget*>(mInfoSize),
                           static_cast<QWidget*>(mInfoDateCreated), static_cast<QWidget*>(mInfoDateModified)})
        mInfoGrid->removeWidget(field);
    mInfoGrid->removeItem(mOccurrencesLayout);
    switch (arrangement) {
    case Arrangement::kOneLine:
        mInfoGrid->addWidget(mInfoKind, 1, 0);
        mInfoGrid->addWidget(mInfoSize, 1, 1);
        mInfoGrid->addWidget(mInfoDateCreated, 1, 2);
        mInfoGrid->addWidget(mInfoDateModified, 1, 3);
        // The buttons span both rows in the fifth column, beside the path and the fields.
        mInfoGrid->addLayout(mOccurrencesLayout, 0, 4, 2, 1);
        break;
    case Arrangement::kTwoColumns:
        // The occurrence buttons beside the path only; the second column
        // reaches under them.
        mInfoGrid->addWidget(mInfoKind, 1, 0);
        mInfoGrid->addWidget(mInfoSize, 1, 1, 1, 4);
        mInfoGrid->addWidget(mInfoDateCreated, 2, 0);
        mInfoGrid->addWidget(mInfoDateModified, 2, 1, 1, 4);
        mInfoGrid->addLayout(mOccurrencesLayout, 0, 4);
        break;
    case Arrangement::kOneFieldALine:
        mInfoGrid->addWidget(mInfoKind, 1, 0, 1, 5);
        mInfoGrid->addWidget(mInfoSize, 2, 0, 1, 5);
        mInfoGrid->addWidget(mInfoDateCreated, 3, 0, 1, 5);
        mInfoGrid->addWidget(mInfoDateModified, 4, 0, 1, 5);
        mInfoGrid->addLayout(mOccurrencesLayout, 0, 4);
        break;
    }
}

// Clearing the list also refreshes the buttons, which are shown only while a preview is set;
// passing null therefore hides them.
void InfoViewController::SetPreviewController(PreviewController* preview)
{
    mPreviewController = preview;
    ClearOccurrencesList();
}

// Compares character by character, then cuts back to the last "/" so that no half name is left.
// "/a/docs/x" and "/a/data/y" share "/a/d", which becomes "/a/" and the ellipsis. Without a shared
// "/" the common characters stay as they are, and with nothing in common only the ellipsis
// remains.
QString InfoViewController::CommonPathText(const QString& soFar, const QString& path)
{
    qsizetype common = 0;
    const qsizetype limit = std::min(soFar.size(), path.size());
    while (common < limit && soFar[common] == path[common])
        ++common;
    QString prefix = soFar.left(common);
    const qsizetype slash = prefix.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0)
        prefix.truncate(slash + 1);
    return prefix + kEllipsis;
}

// Folds the rows into running values first and writes the labels afterwards. Rows whose match data
// cannot be read add nothing to the path or the total.
void InfoViewController::UpdateInfo()
{
    const std::vector<int> rows = mSearchTab ? mSearchTab->SelectedResultRows() : std::vector<int>();
    WBSearchRef search = mSearchTab ? mSearchTab->GetSearchRef() : nullptr;
    QString pathText;
    QString firstPath;
    uint64_t total = 0;
    QDateTime created, modified;
    bool first = true;
    WBSourceRef singleSource = nullptr;
    for (int row : rows) {
        const char* path = nullptr;
        int64_t size = 0;
        WBSourceRef source = nullptr;
        if (!search || !WBGetMatchInfos(search, row, true, nullptr, &path, nullptr, nullptr, nullptr, nullptr, &size,
                                        nullptr, &source, nullptr, nullptr, nullptr, nullptr))
            continue;
        const QString itemPath = QString::fromUtf8(path ? path : "");
        // Holds the source of the first row read, and becomes null for good once another row has a
        // different one. It has to come before the block below, which clears first.
        if (first)
            singleSource = source;
        else if (source != singleSource)
            singleSource = nullptr;
        if (first) {
            first = false;
            firstPath = itemPath;
            pathText = itemPath;
            const QFileInfo info(itemPath);
            // For the first row the file on disk, if it exists, replaces the size from the index
            // and supplies the dates. The other rows count with the size from the index.
            if (!itemPath.isEmpty() && info.exists()) {
                size = info.size();
                created = info.birthTime();
                modified = info.lastModified();
            }
        } else if (itemPath != firstPath && !pathText.isEmpty()) {
            // Drops the ellipsis added by an earlier row, so that only characters of the path are
            // compared. An empty path in the first row never gets here and keeps the path field
            // empty.
            if (pathText.endsWith(kEllipsis))
                pathText.chop(1);
            pathText = CommonPathText(pathText, itemPath);
        }
        // A negative size counts as 0; cast to unsigned it would become a huge total.
        total += static_cast<uint64_t>(std::max<int64_t>(size, 0));
    }
    // Emptied first, because the code below sets each field only in some cases.
    mInfoSize->clear();
    mInfoPath->clear();
    mInfoKind->clear();
    mInfoDateCreated->clear();
    mInfoDateModified->clear();
    if (!rows.empty())
        mInfoSize->setText(mFileSizeFormatter.StringForFileSize(total));
    mInfoPath->SetURL(QUrl());
    if (!pathText.isEmpty()) {
        // A file URL only for documents of one source mounted here.
        WBSourceInfos infos{};
        if (singleSource)
            WBGetSourceInfos(singleSource, &infos);
        // This choice decides what PathIsURL answers, and so whether a click on the path does
        // anything. For several rows the URL ends in the ellipsis, which ClickOnPath removes.
        if (singleSource && infos.mounted)
            mInfoPath->SetURL(QUrl::fromLocalFile(pathText));
        else
            mInfoPath->SetGenericPath(pathText);
    }
    // Kind and dates describe a single file, so several rows show only their number in the kind
    // field and leave the dates blank. The kind also stays blank when the file is not on disk.
    if (rows.size() == 1) {
        if (!firstPath.isEmpty() && QFileInfo::exists(firstPath))
            mInfoKind->setText(QMimeDatabase().mimeTypeForFile(firstPath).comment());
        mInfoDateCreated->setText(DateText(created));
        mInfoDateModified->setText(DateText(modified));
    } else if (rows.size() > 1) {
        mInfoKind->setText(Text("%@ items").replace(QStringLiteral("%@"),
                                                    IntegerFormatter::StringForIntValue(static_cast<int32_t>(rows.size()))));
    }
    // The new texts may be wider or narrower than the old ones, so the arrangement is chosen
    // again.
    ArrangeInfoFields(false);
}

QString InfoViewController::PathText() const
{
    return mInfoPath->FullText();
}

bool InfoViewController::PathIsURL() const
{
    return mInfoPath->GenericPath().isNull() && mInfoPath->URL().isLocalFile();
}

void InfoViewController::ClickOnPath(int characterIndex)
{
    if (!PathIsURL())
        return;
    const QString path = mInfoPath->URL().toLocalFile();
    if (characterIndex < 0 || characterIndex >= path.size())
        return;
    // A slash belongs to the component after it, so a click on one starts the search one character
    // later. In "/home/docs/a.txt" a click at 5, the second slash, or at 7 finds the slash at 10
    // and gives "/home/docs". The last component has no slash after it and gives the whole path.
    const qsizetype end = path.indexOf(QLatin1Char('/'), characterIndex + (path[characterIndex] == QLatin1Char('/')));
    QString clicked = end < 0 ? path : path.left(end);
    if (clicked.endsWith(kEllipsis))
        clicked.chop(1);
    // Happens when the path was the ellipsis alone; the root folder is revealed then.
    if (clicked.isEmpty())
        clicked = QStringLiteral("/");
    RevealInFinder(clicked);
}

QString InfoViewController::KindText() const
{
    return mInfoKind->text();
}

QString InfoViewController::SizeText() const
{
    return mInfoSize->text();
}

QString InfoViewController::CreatedText() const
{
    return mInfoDateCreated->text();
}

QString InfoViewController::ModifiedText() const
{
    return mInfoDateModified->text();
}

QString InfoViewController::OccurrencesTitle() const
{
    return mOccurrencesBtn->text();
}

bool InfoViewController::CanGoToNextOccurrence() const
{
    // With no occurrences this compares 0 with -1 and is false, which works because the count is a
    // signed int.
    return mOccurrencesCurrent < OccurrenceCount() - 1;
}

bool InfoViewController::CanGoToPreviousOccurrence() const
{
    return mOccurrencesCurrent > 0;
}

// Takes the place in the menu counted from 1, as in the title, and ignores values outside 1 to the
// count.
void InfoViewController::GoTo(int menuIndex)
{
    if (menuIndex < 1 || menuIndex > OccurrenceCount())
        return;
    mOccurrencesCurrent = menuIndex - 1;
    UpdateOccurrencesWidgets(-1);
    GoToOccurrence();
}

void InfoViewController::GoToNextOccurrence()
{
    if (!CanGoToNextOccurrence())
        return;
    ++mOccurrencesCurrent;
    UpdateOccurrencesWidgets(-1);
    GoToOccurrence();
}

void InfoViewController::GoToPreviousOccurrence()
{
    if (!CanGoToPreviousOccurrence())
        return;
    --mOccurrencesCurrent;
    UpdateOccurrencesWidgets(-1);
    GoToOccurrence();
}

void InfoViewController::GoToOccurrence()
{
    // The QPointer turns null when the preview is destroyed, so a late click does nothing.
    if (mPreviewController)
        mPreviewController->GoToOccurrence(mOccurrencesCurrent);
}

void InfoViewController::AnimateProgress(bool on)
{
    mProgressRunning = on;
    // A range of 0 to 0 makes Qt draw the bar as busy, without a known end.
    mProgress->setRange(0, on ? 0 : 1);
    mProgress->setVisible(on);
}

void InfoViewController::ClearOccurrencesList()
{
    // Must go along with the list: FillOccurrencesMenu starts at the number of items already
    // there, so leftover items would keep new snippets out of the menu.
    mOccurrencesMenu->clear();
    // The snippets of a text of many hits are many small blocks: a worker
    // frees them, then asks the allocator to give them back (it keeps them
    // otherwise), while the event loop goes on.
    if (mOccurrences.size() >= kManyOccurrences) {
        QThreadPool::globalInstance()->start([leaving = std::move(mOccurrences)]() mutable {
            // The snippets are freed here, not when the task object goes, so that their memory is
            // already free when the allocator is trimmed.
            leaving = std::deque<Snippet>();
#if defined(__GLIBC__)
            malloc_trim(0);
#endif
        });
    }
    // A new deque: assigning {} would keep some of the old one's room.
    mOccurrences = std::deque<Snippet>();
    mOccurrencesCurrent = 0;
    UpdateOccurrencesWidgets(-1);
}

// The argument is not used: the place comes from mOccurrencesCurrent, which is why the callers
// here pass -1. Index 0 of 12 snippets shows as "1/12".
void InfoViewController::UpdateOccurrencesWidgets(int)
{
    const int count = OccurrenceCount();
    mOccurrencesBtn->setText(count == 0 ? QStringLiteral("-")
                                        : QStringLiteral("%1/%2").arg(
                                              IntegerFormatter::StringForIntValue(mOccurrencesCurrent + 1),
                                              IntegerFormatter::StringForIntValue(count)));
    mOccurrencesBtn->setEnabled(count > 0);
    mPreviousOccurrenceBtn->setEnabled(CanGoToPreviousOccurrence());
    mNextOccurrenceBtn->setEnabled(CanGoToNextOccurrence());
    const bool bound = mPreviewController != nullptr;
    mOccurrencesBtn->setVisible(bound);
    mPreviousOccurrenceBtn->setVisible(bound);
    mNextOccurrenceBtn->setVisible(bound);
}

// Only stores the snippet; the title and the arrow buttons change at the next
// UpdateOccurrencesWidgets call.
void InfoViewController::AddOccurrence(const Snippet& snippet, int, QPointF)
{
    // The menu items are made when the menu opens: a large document has
    // thousands of hits.
    mOccurrences.push_back(snippet);
}

// The hit is clamped to the text, then the text is cut in three and each part escaped. Cutting
// comes first, since escaping "<" to "&lt;" would shift the offsets. All parts go into one arg()
// call, so a "%2" within a snippet is not taken for a placeholder.
QString InfoViewController::SnippetHTML(const Snippet& snippet)
{
    const QString& text = snippet.text;
    const int start = std::clamp(snippet.hitStart, 0, static_cast<int>(text.size()));
    const int end = std::clamp(snippet.hitStart + snippet.hitLength, start, static_cast<int>(text.size()));
    return QStringLiteral("<span style=\"white-space:pre\">%1<span style=\"background-color:%2\">%3</span>%4</span>")
        .arg(text.left(start).toHtmlEscaped(), HighlightColor(snippet.colorIndex).name(),
             text.mid(start, end - start).toHtmlEscaped(), text.mid(end).toHtmlEscaped());
}

// Goes on after the items already made, so opening the menu again adds only new snippets. This
// relies on the list growing at its end only.
void InfoViewController::FillOccurrencesMenu()
{
    for (int index = static_cast<int>(mOccurrencesMenu->actions().size()); index < OccurrenceCount(); ++index) {
        auto* action = new QWidgetAction(mOccurrencesMenu);
        action->setText(mOccurrences[static_cast<size_t>(index)].text);
        action->setDefaultWidget(
            new SnippetLabel(SnippetHTML(mOccurrences[static_cast<size_t>(index)]), action, mOccurrencesMenu));
        // The index is captured by value and stays right until the list is cleared, which removes
        // the item as well.
        connect(action, &QAction::triggered, this, [this, index] { GoTo(index + 1); });
        mOccurrencesMenu->addAction(action);
    }
}
