#pragma once
// MoreLargeTextView: the pane of a large plain text. The text is held once,
// as one string, with a table of where its lines start (made by a worker:
// LargeTextLines); only the lines in view are laid out, when they are drawn,
// so showing, scrolling and leaving a text of any size cost what is on
// screen. Hits are drawn on their term's colour wherever they come into
// view. It selects (mouse, Shift+click, double click, Select All), copies,
// zooms, scrolls by keys and wheel, and gives its selection to find. A line
// longer than kMaxRowCharacters is shown on several rows. Main thread only.

#include <QAbstractScrollArea>
#include <QFont>
#include <QString>

#include <deque>
#include <vector>

#include "app/preview/hitfinder.h"
#include "app/preview/previewviews.h"

// The rows of a text: where each starts (a line, or the next part of a long
// one), and the length of the longest. Plain data: a worker makes it.
struct LargeTextLines {
    std::vector<int> starts;
    int longest = 0;
};
inline constexpr int kMaxRowCharacters = 2000;
LargeTextLines LargeTextLinesOf(QStringView text);

class MoreLargeTextView : public QAbstractScrollArea {
    Q_OBJECT
public:
    // defaults: where the plain-text font is kept (may be null).
    explicit MoreLargeTextView(UserDefaults* defaults, QWidget* parent = nullptr);

    // Shows text with its rows; the scroll position stays when the new text
    // begins with the rows shown (a head shown first, then the whole). The
    // hits shown stay (they are the caller's to clear).
    void SetText(QString text, LargeTextLines lines);
    // Lets go of the text, its rows and hits: the view is empty.
    void Clear();
    const QString& Text() const { return mText; }
    int RowCount() const { return static_cast<int>(mLines.starts.size()); }
    // A row's text, without its line end.
    QString RowText(int row) const { return mText.mid(RowStart(row), RowEnd(row) - RowStart(row)); }

    // Hits drawn on their term's colour, in increasing start order.
    void AddHits(const std::vector<Hit>& hits);
    void ClearHits();
    const std::deque<Hit>& Hits() const { return mHits; }

    // Scrolls so that the text position is about margin pixels below the top.
    void ScrollToPosition(int position, int margin);
    // The text position at the start of the first row shown.
    int PositionAtTop() const;
    // The text position under a point of the viewport.
    int PositionAt(QPoint point) const;
    // Where the text from from to to (on one row) is drawn in the viewport.
    QRect TextRect(int from, int to) const;

    // Selection (text positions; anchor may be after cursor).
    void SetSelection(int anchor, int cursor);
    void SelectAll() { SetSelection(0, static_cast<int>(mText.size())); }
    bool HasSelection() const { return mAnchor != mCursor; }
    QString Selection() const;
    // The selection for find: line ends become spaces.
    QString SelectedText() const;
    void SetAllowsCopying(bool allowed) { mAllowsCopying = allowed; }
    bool AllowsCopying() const { return mAllowsCopying; }
    bool CanCopy() const { return mAllowsCopying && HasSelection(); }
    void Copy() const;
    FindSelectionHandler mFindSelection;
    bool CustomPerformFindPanelAction() { return UseSelectionForFind(SelectedText(), mFindSelection); }

    QFont PlainTextFont() const { return mPlainTextFont; }
    void SetPlainTextFont(const QFont& font);
    void ZoomIn() { ZoomBy(kZoomStep); }
    void ZoomOut() { ZoomBy(1.0 / kZoomStep); }
    void ZoomActualSize() { ZoomBy(1.0 / mZoomFactor); }
    void ZoomBy(double factor);
    double ZoomFactor() const { return mZoomFactor; }
    void PrintDocument();

public slots:
    // The names the Edit menu's commands look for in the focused widget, as
    // in Qt's text widgets.
    void copy() { Copy(); }
    void selectAll() { SelectAll(); }

protected:
    bool event(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    int RowOf(int position) const;
    int RowStart(int row) const;
    // The end of a row's text, without its line end.
    int RowEnd(int row) const;
    int RowHeight() const { return mRowHeight; }
    int RowsInView() const;
    void ApplyFont();
    void UpdateScrollBars();

    UserDefaults* mDefaults;
    QString mText;
    LargeTextLines mLines;
    // A deque: a vector of many hits would be copied whole as it grows.
    std::deque<Hit> mHits;
    int mAnchor = 0;
    int mCursor = 0;
    bool mAllowsCopying = true;
    QFont mPlainTextFont;
    QFont mShownFont;
    double mZoomFactor = 1.0;
    int mRowHeight = 1;
    int mAscent = 0;
    int mCharWidth = 1;
    int mTabWidth = 8;
};
