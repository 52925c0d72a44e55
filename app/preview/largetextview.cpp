/*
 * Shows a large plain text by laying out only the rows in sight each time it paints.
 * LargeTextLinesOf cuts the text into rows, and SetText takes the text together with that table.
 * Painting, mouse hits and scrolling then convert between positions in UTF-16 units and rows
 * through it. The vertical scroll value is a row number and the horizontal one is in pixels. Hits
 * are kept in text order and looked up by binary search, while an anchor and a cursor hold the
 * selection. A change of font or zoom must go through ApplyFont, which measures the row height the
 * other methods divide by.
 */
#include "app/preview/largetextview.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// Room left of the text and above its first row, in pixels.
constexpr int kTextMargin = 4;
// Tab stops, in characters.
constexpr int kTabCharacters = 8;

bool IsLineBreak(char16_t c)
{
    return c == u'\n' || c == u'\r';
}

}  // namespace

// Returns the start of each row in rising order, beginning with 0, and the length of the longest
// row without its line break. "ab\r\ncd" gives the starts 0 and 4 and a longest row of 2. An empty
// text has one row, and a text ending in a break has an empty last row.
LargeTextLines LargeTextLinesOf(QStringView text)
{
    LargeTextLines lines;
    const char16_t* units = text.utf16();
    const int size = static_cast<int>(text.size());
    // Room for rows of about 64 characters, to save regrowth; shorter rows only make the vector
    // grow.
    lines.starts.reserve(static_cast<size_t>(size / 64 + 1));
    lines.starts.push_back(0);
    int rowStart = 0;
    for (int k = 0; k < size; ++k) {
        const char16_t c = units[k];
        if (IsLineBreak(c)) {
            lines.longest = std::max(lines.longest, k - rowStart);
            // "\r\n" is one break, so the second character is skipped and makes no row of its own.
            if (c == u'\r' && k + 1 < size && units[k + 1] == u'\n')
                ++k;
            rowStart = k + 1;
            lines.starts.push_back(rowStart);
        } else if (k - rowStart >= kMaxRowCharacters && !QChar::isLowSurrogate(c)) {
            // A long line goes on on the next row.
            lines.longest = std::max(lines.longest, k - rowStart);
            // The current character becomes the first of the new row. A low surrogate does not
            // start one, so a pair stays together and its row runs one unit over the limit.
            rowStart = k;
            lines.starts.push_back(rowStart);
        }
    }
    // The last row has no break after it to record its length, so it is measured here.
    lines.longest = std::max(lines.longest, size - rowStart);
    return lines;
}

MoreLargeTextView::MoreLargeTextView(UserDefaults* defaults, QWidget* parent)
    : QAbstractScrollArea(parent), mDefaults(defaults), mPlainTextFont(StoredPlainTextFont(defaults))
{
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    ApplyFont();
    // Gives the table its first row, which the row methods index without a check.
    Clear();
}

// The table must have been made from this same text. If the new text begins with the old one, as
// when a text arrives in growing parts, the selection and the scroll position stay; otherwise both
// go back to the start. The hits are left as they are.
void MoreLargeTextView::SetText(QString text, LargeTextLines lines)
{
    // Has to be worked out before the move below replaces the old text.
    const bool samePlace = !mText.isEmpty() && QStringView(text).startsWith(mText);
    mText = std::move(text);
    mLines = std::move(lines);
    if (mLines.starts.empty())
        mLines.starts.push_back(0);
    const int size = static_cast<int>(mText.size());
    if (!samePlace)
        mAnchor = mCursor = 0;
    mAnchor = std::min(mAnchor, size);
    mCursor = std::min(mCursor, size);
    const int top = samePlace ? verticalScrollBar()->value() : 0;
    UpdateScrollBars();
    verticalScrollBar()->setValue(top);
    if (!samePlace)
        horizontalScrollBar()->setValue(0);
    viewport()->update();
}

// Returns the view to its starting state, with zoom, selection and hits reset. The text goes
// before ApplyFont, so that the scroll ranges are computed for the empty view.
void MoreLargeTextView::Clear()
{
    // The text and the tables go at once: each is one block of memory.
    mText = QString();
    mLines = LargeTextLines();
    mLines.starts.push_back(0);
    ClearHits();
    mAnchor = mCursor = 0;
    mAllowsCopying = true;
    mZoomFactor = 1.0;
    // The font may have been chosen in another view.
    if (mDefaults)
        mPlainTextFont = StoredPlainTextFont(mDefaults);
    ApplyFont();
    verticalScrollBar()->setValue(0);
    horizontalScrollBar()->setValue(0);
}

// Batches must arrive in text order, each starting no earlier than the last one ended its list,
// because paintEvent searches mHits by start.
void MoreLargeTextView::AddHits(const std::vector<Hit>& hits)
{
    mHits.insert(mHits.end(), hits.begin(), hits.end());
    viewport()->update();
}

void MoreLargeTextView::ClearHits()
{
    // Swapping with an empty deque releases the storage, which clear() need not do.
    std::deque<Hit>().swap(mHits);
    viewport()->update();
}

// Finds the first row starting after the position and takes the one before it. With the starts 0,
// 4 and 9, position 3 is in row 0 and position 4 in row 1. The end of the text falls in the last
// row.
int MoreLargeTextView::RowOf(int position) const
{
    const auto after = std::upper_bound(mLines.starts.begin(), mLines.starts.end(), position);
    return std::max(0, static_cast<int>(after - mLines.starts.begin()) - 1);
}

int MoreLargeTextView::RowStart(int row) const
{
    return mLines.starts[static_cast<size_t>(row)];
}

// The end without the line break. For "ab\r\n" at the start of a text, 4 goes down to 3 and then
// to 2. A row cut for its length has no break and keeps all its characters, and an empty row ends
// where it starts.
int MoreLargeTextView::RowEnd(int row) const
{
    const int start = RowStart(row);
    int end = row + 1 < RowCount() ? RowStart(row + 1) : static_cast<int>(mText.size());
    if (end > start && mText.at(end - 1) == QLatin1Char('\n'))
        --end;
    if (end > start && mText.at(end - 1) == QLatin1Char('\r'))
        --end;
    return end;
}

// Counts whole rows: a height of 304 with rows of 15 gives (304 - 4) / 15 = 20. It is at least 1,
// so that a tiny view still has a page to scroll by.
int MoreLargeTextView::RowsInView() const
{
    return std::max(1, (viewport()->height() - kTextMargin) / mRowHeight);
}

// Derives the shown font from the plain one and the zoom, never below one point, and measures it.
// As the scroll value is a row, the same row stays on top at the new size as far as the range
// allows.
void MoreLargeTextView::ApplyFont()
{
    const int top = verticalScrollBar()->value();
    mShownFont = mPlainTextFont;
    mShownFont.setPointSizeF(std::max(1.0, mPlainTextFont.pointSizeF() * mZoomFactor));
    const QFontMetrics metrics(mShownFont);
    mRowHeight = std::max(1, metrics.lineSpacing());
    mAscent = metrics.ascent();
    mCharWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char('M')));
    mTabWidth = std::max(1, metrics.horizontalAdvance(QLatin1Char(' ')) * kTabCharacters);
    UpdateScrollBars();
    verticalScrollBar()->setValue(top);
    viewport()->update();
}

void MoreLargeTextView::UpdateScrollBars()
{
    const int rows = RowsInView();
    // The range ends where the last row is at the bottom: 100 rows with 20 in view scroll from 0
    // to 80.
    verticalScrollBar()->setRange(0, std::max(0, RowCount() - rows));
    verticalScrollBar()->setPageStep(rows);
    verticalScrollBar()->setSingleStep(1);
    // The width is estimated from the longest row and the width of "M", without laying out the
    // text. It is computed in 64 bits, as the product may not fit an int, and clamped afterwards.
    const qint64 width = static_cast<qint64>(mLines.longest) * mCharWidth + 2 * kTextMargin;
    horizontalScrollBar()->setRange(
        0, static_cast<int>(std::clamp<qint64>(width - viewport()->width(), 0, std::numeric_limits<int>::max())));
    horizontalScrollBar()->setPageStep(viewport()->width());
    horizontalScrollBar()->setSingleStep(mCharWidth * 2);
}

namespace {

// A row laid out on one line.
void LayOut(QTextLayout& layout, const QFont& font, int tabWidth)
{
    QTextOption option;
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabStopDistance(tabWidth);
    layout.setFont(font);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    layout.beginLayout();
    // Only one line is made, so the callers read everything from lineAt(0). Its width is set far
    // beyond a real row's.
    QTextLine line = layout.createLine();
    if (line.isValid())
        line.setLineWidth(std::numeric_limits<int>::max() / 4);
    layout.endLayout();
}

}  // namespace

bool MoreLargeTextView::event(QEvent* event)
{
    // Copy, Select All and the keys that go to the ends are the view's own
    // while it has the focus, before any window shortcut takes them.
    if (event->type() == QEvent::ShortcutOverride) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll) ||
            key->matches(QKeySequence::MoveToStartOfDocument) || key->matches(QKeySequence::MoveToEndOfDocument)) {
            // Accepting the override makes Qt send the key on as a normal key press, which
            // keyPressEvent then handles.
            event->accept();
            return true;
        }
    }
    return QAbstractScrollArea::event(event);
}

void MoreLargeTextView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    painter.setPen(palette().color(QPalette::Text));
    const int first = verticalScrollBar()->value();
    // Goes past the whole rows that fit, so that a row cut by the bottom edge is painted too.
    const int last = std::min(RowCount() - 1, first + RowsInView() + 1);
    const int selectionStart = std::min(mAnchor, mCursor), selectionEnd = std::max(mAnchor, mCursor);
    QTextCharFormat hitFormat;
    hitFormat.setFontWeight(QFont::Bold);
    QTextCharFormat selectionFormat;
    selectionFormat.setBackground(palette().brush(QPalette::Highlight));
    selectionFormat.setForeground(palette().brush(QPalette::HighlightedText));
    const double left = kTextMargin - horizontalScrollBar()->value();
    for (int row = first; row <= last; ++row) {
        const int start = RowStart(row), end = RowEnd(row);
        QTextLayout layout(mText.mid(start, end - start));
        QList<QTextLayout::FormatRange> formats;
        // Hits are short: the first that may reach into the row starts a
        // little before it.
        auto hit = std::lower_bound(mHits.begin(), mHits.end(), start,
                                    [](const Hit& h, int at) { return h.start < at; });
        // Steps back over hits that began in an earlier row and reach into this one, as when a
        // long line was cut in the middle of a hit.
        while (hit != mHits.begin() && std::prev(hit)->start + std::prev(hit)->length > start)
            --hit;
        // The selection's colours go over the hits'.
        const int selectedFrom = std::clamp(selectionStart, start, end);
        // A selection outside this row shrinks to an empty range at one of its ends, which mark
        // skips.
        const int selectedTo = std::clamp(selectionEnd, start, end);
        const auto mark = [&](int from, int to, const QTextCharFormat& format) {
            if (to > from)
                formats.append({from - start, to - from, format});
        };
        // Each hit is drawn in up to two pieces, left and right of the selection. With a hit from
        // 11 to 17 and 12 to 15 selected, 11 to 12 and 15 to 17 get the hit's colour and 12 to 15
        // the selection's.
        for (; hit != mHits.end() && hit->start < end; ++hit) {
            const int from = std::max(hit->start, start), to = std::min(hit->start + hit->length, end);
            hitFormat.setBackground(HighlightColor(hit->term));
            mark(from, std::min(to, selectedFrom), hitFormat);
            mark(std::max(from, selectedTo), to, hitFormat);
        }
        mark(selectedFrom, selectedTo, selectionFormat);
        layout.setFormats(formats);
        LayOut(layout, mShownFont, mTabWidth);
        // Every row on the plain font's baseline, hits or not.
        const double top = kTextMargin + static_cast<double>(row - first) * mRowHeight + mAscent -
                           layout.lineAt(0).ascent();
        layout.draw(&painter, QPointF(left, top));
    }
}

void MoreLargeTextView::resizeEvent(QResizeEvent* event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The page step and both ranges depend on the size of the viewport.
    UpdateScrollBars();
}

void MoreLargeTextView::scrollContentsBy(int, int)
{
    // No pixels are shifted: the whole viewport is painted again from the new scroll values.
    viewport()->update();
}

int MoreLargeTextView::PositionAt(QPoint point) const
{
    // A point above or below the view gives a row outside it, held within the text; dragging past
    // an edge relies on this.
    const int row = std::clamp(verticalScrollBar()->value() + (point.y() - kTextMargin) / mRowHeight, 0,
                               RowCount() - 1);
    const int start = RowStart(row), end = RowEnd(row);
    QTextLayout layout(mText.mid(start, end - start));
    LayOut(layout, mShownFont, mTabWidth);
    const double x = point.x() - kTextMargin + horizontalScrollBar()->value();
    const int column = layout.lineAt(0).xToCursor(x);
    // A point beyond either end of the row gives that end, so the result never falls inside a line
    // break.
    return std::clamp(start + column, start, end);
}

// The rectangle is in viewport coordinates and may lie outside the view. It covers only the row of
// from: a range running on into later rows is cut at the row's end. An empty range still gets a
// width of 1.
QRect MoreLargeTextView::TextRect(int from, int to) const
{
    const int row = RowOf(std::clamp(from, 0, static_cast<int>(mText.size())));
    const int start = RowStart(row), end = RowEnd(row);
    QTextLayout layout(mText.mid(start, end - start));
    LayOut(layout, mShownFont, mTabWidth);
    const QTextLine line = layout.lineAt(0);
    const int left = static_cast<int>(line.cursorToX(std::clamp(from, start, end) - start));
    const int right = static_cast<int>(line.cursorToX(std::clamp(to, start, end) - start));
    const int offset = kTextMargin - horizontalScrollBar()->value();
    return QRect(left + offset, kTextMargin + (row - verticalScrollBar()->value()) * mRowHeight,
                 std::max(1, right - left), mRowHeight);
}

// Passing the result to ScrollToPosition with a margin of 0 brings the same row back to the top,
// as far as the scroll range allows.
int MoreLargeTextView::PositionAtTop() const
{
    return RowStart(std::min(verticalScrollBar()->value(), RowCount() - 1));
}

void MoreLargeTextView::ScrollToPosition(int position, int margin)
{
    position = std::clamp(position, 0, static_cast<int>(mText.size()));
    // The margin is in pixels and is rounded up to rows: 40 pixels with rows of 15 make 3, so a
    // position in row 50 puts row 47 on top.
    const int marginRows = static_cast<int>(std::ceil(static_cast<double>(margin) / mRowHeight));
    verticalScrollBar()->setValue(std::max(0, RowOf(position) - marginRows));
    // A place far along a long row is brought into view sideways too.
    const QRect place = TextRect(position, position + 1);
    // Moves the place to a third of the width from the left. At scroll value 0, a place at 900 in
    // a viewport 600 wide sets the value to 700, and the place then appears at 200.
    if (place.left() < 0 || place.right() > viewport()->width())
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() + place.left() - viewport()->width() / 3);
}

// The anchor may lie after the cursor. The order is kept, so that a drag or a Shift click goes on
// extending from the anchor.
void MoreLargeTextView::SetSelection(int anchor, int cursor)
{
    const int size = static_cast<int>(mText.size());
    mAnchor = std::clamp(anchor, 0, size);
    mCursor = std::clamp(cursor, 0, size);
    viewport()->update();
}

QString MoreLargeTextView::Selection() const
{
    const int from = std::min(mAnchor, mCursor);
    return mText.mid(from, std::abs(mCursor - mAnchor));
}

QString MoreLargeTextView::SelectedText() const
{
    QString text = Selection();
    // The pair is replaced first; otherwise "\r\n" would turn into two spaces.
    text.replace(QStringLiteral("\r\n"), QStringLiteral(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text;
}

void MoreLargeTextView::Copy() const
{
    if (CanCopy())
        QGuiApplication::clipboard()->setText(Selection());
}

void MoreLargeTextView::SetPlainTextFont(const QFont& font)
{
    mPlainTextFont = font;
    StorePlainTextFont(mDefaults, font);
    // The zoom goes back to 1, so the font appears in the size just chosen.
    mZoomFactor = 1.0;
    ApplyFont();
}

// Factors multiply: 1.25 twice gives 1.5625. Zero and negative factors are ignored.
void MoreLargeTextView::ZoomBy(double factor)
{
    if (factor <= 0)
        return;
    mZoomFactor *= factor;
    ApplyFont();
}

void MoreLargeTextView::PrintDocument()
{
    QPrinter printer;
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    // Printing lays out the whole text in a document of its own, in the font as zoomed, without
    // hit colours or selection.
    QTextDocument document;
    document.setDefaultFont(mShownFont);
    document.setPlainText(mText);
    document.print(&printer);
}

void MoreLargeTextView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) {
        QAbstractScrollArea::mousePressEvent(event);
        return;
    }
    const int position = PositionAt(event->position().toPoint());
    // With Shift the anchor stays and only the cursor moves; a plain click collapses the selection
    // to the clicked place.
    if (event->modifiers() & Qt::ShiftModifier)
        SetSelection(mAnchor, position);
    else
        SetSelection(position, position);
}

void MoreLargeTextView::mouseMoveEvent(QMouseEvent* event)
{
    if (!(event->buttons() & Qt::LeftButton))
        return;
    const QPoint point = event->position().toPoint();
    // Dragging past an edge scrolls on.
    if (point.y() < 0)
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepSub);
    else if (point.y() > viewport()->height())
        verticalScrollBar()->triggerAction(QAbstractSlider::SliderSingleStepAdd);
    // Read after the scrolling above, so the selection reaches the row that has just come into
    // view.
    SetSelection(mAnchor, PositionAt(point));
}

void MoreLargeTextView::mouseDoubleClickEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    // The word under the pointer.
    const int at = PositionAt(event->position().toPoint());
    // Combining marks count as part of a word, so an accented letter does not split it. In "big
    // cat" a double click at 5 widens to 4 and 7. Between two characters that are not in a word
    // the selection stays empty.
    const auto inWord = [&](int k) {
        return k >= 0 && k < mText.size() && (mText.at(k).isLetterOrNumber() || mText.at(k).isMark());
    };
    int from = at, to = at;
    while (inWord(from - 1))
        --from;
    while (inWord(to))
        ++to;
    SetSelection(from, to);
}

void MoreLargeTextView::keyPressEvent(QKeyEvent* event)
{
    QScrollBar* rows = verticalScrollBar();
    if (event->matches(QKeySequence::Copy)) {
        Copy();
    } else if (event->matches(QKeySequence::SelectAll)) {
        SelectAll();
    } else if (event->matches(QKeySequence::MoveToStartOfDocument) || event->key() == Qt::Key_Home) {
        // Home and End scroll to the ends of the text with or without Ctrl, and leave the
        // selection as it is.
        rows->setValue(0);
        horizontalScrollBar()->setValue(0);
    } else if (event->matches(QKeySequence::MoveToEndOfDocument) || event->key() == Qt::Key_End) {
        rows->setValue(rows->maximum());
    } else {
        // Arrows and page keys scroll.
        QAbstractScrollArea::keyPressEvent(event);
        // Returns before the accept below, so the base class decides whether the key was used.
        return;
    }
    event->accept();
}

void MoreLargeTextView::contextMenuEvent(QContextMenuEvent* event)
{
    QMenu menu(this);
    QAction* copy = menu.addAction(tr("Copy"), this, &MoreLargeTextView::Copy);
    copy->setEnabled(CanCopy());
    menu.addAction(tr("Select All"), this, &MoreLargeTextView::SelectAll);
    // Blocks until the menu closes, so the menu can live on the stack.
    menu.exec(event->globalPos());
}
