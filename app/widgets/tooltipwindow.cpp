/*
 * Shows small text windows that close themselves after a time, and a slider that keeps one open
 * while it is dragged. A tip is measured by SuggestedSizeForTooltip, moved into a screen by
 * FrameInScreens, then created and shown by TipWith. The slider does this on a press, after which
 * a repeating timer refreshes text and size until the release or the slider's destruction ends it.
 * Default colour and duration are shared by all tips, so this belongs on the main thread.
 */
#include "app/widgets/tooltipwindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QScreen>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

QColor sBackground(255, 245, 194); // device red 1.0, green 0.96, blue 0.76
float sDuration = 5.0f;
constexpr int kTailIndent = 500;
constexpr int kWidening = 7;
constexpr int kTooltipGap = 4;
constexpr int kRefreshMs = 100;
// As milliseconds this is 86,400,000, which still fits the int a QTimer takes.
constexpr double kDragHoldSeconds = 24 * 3600.0;

// An invalid variant or one of another type is not text, and TipWith then creates no window.
bool IsText(const QVariant& text)
{
    return text.metaType() == QMetaType::fromType<QString>() ||
           text.metaType() == QMetaType::fromType<AttributedString>();
}

} // namespace

// Tooltip window.

TooltipWindow::TooltipWindow()
    : QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      mText(new QLabel(this))
{
    setObjectName(QStringLiteral("TooltipWindow"));
    // The pointer acts on whatever lies under the tip, and showing it does not take the focus from
    // the active window.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setWindowOpacity(0.9);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    // The colour is read at construction; windows already open keep theirs when the default
    // changes.
    palette.setColor(QPalette::Window, sBackground);
    palette.setColor(QPalette::WindowText, Qt::black);
    setPalette(palette);
    mText->setTextInteractionFlags(Qt::NoTextInteraction);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mText);
}

TooltipWindow::~TooltipWindow() = default;

void TooltipWindow::SetDefaultBackgroundColor(const QColor& color)
{
    sBackground = color;
}

QColor TooltipWindow::DefaultBackgroundColor()
{
    return sBackground;
}

void TooltipWindow::SetDefaultDuration(double seconds)
{
    sDuration = static_cast<float>(seconds);
}

double TooltipWindow::DefaultDuration()
{
    return sDuration;
}

// A displayed tip deletes itself when it closes, so a plain pointer to it must not be used after
// that. With display false the window stays hidden and belongs to the caller.
TooltipWindow* TooltipWindow::TipWith(const QVariant& text, const QRect& frame, bool display)
{
    if (!IsText(text))
        return nullptr;
    auto* window = new TooltipWindow;
    window->SetTooltip(text);
    window->setGeometry(frame);
    if (display) {
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->OrderFrontWithDuration(sDuration);
    }
    return window;
}

QSize TooltipWindow::SuggestedSizeForTooltip(const QVariant& text)
{
    QSize size;
    if (text.metaType() == QMetaType::fromType<AttributedString>()) {
        const QString html = text.value<AttributedString>().html;
        if (!html.isEmpty()) {
            QTextDocument document;
            // The default document margin would be added to the size, while the layout around the
            // label has none.
            document.setDocumentMargin(0);
            document.setHtml(html);
            // Rounded up, since a fraction of a pixel too little could wrap the last word.
            size = QSize(static_cast<int>(std::ceil(document.idealWidth())),
                         static_cast<int>(std::ceil(document.size().height())));
        }
    } else if (text.metaType() == QMetaType::fromType<QString>()) {
        const QFontMetrics metrics(QApplication::font("QLabel"));
        const QString plain = text.toString();
        // There is no word wrap flag, so lines break only at newlines. A text without one is
        // measured with a newline appended, and one line height is taken off again below.
        const QRect bounds = metrics.boundingRect(QRect(0, 0, kTailIndent * 4, 100000), Qt::AlignLeft | Qt::TextExpandTabs,
                                                  plain.contains('\n') ? plain : plain + "\n");
        size = bounds.size();
        if (!plain.contains('\n'))
            size.setHeight(size.height() - metrics.height());
    }
    // If either dimension is zero, the result is 0 by 0 without the extra width.
    if (!size.isEmpty())
        size.setWidth(size.width() + kWidening);
    else
        size = QSize(0, 0);
    return size;
}

QRect TooltipWindow::FrameInScreens(const QSize& size, const QPoint& location, const std::vector<ScreenArea>& screens)
{
    if (screens.empty())
        return QRect(location, size);
    // The first screen is the fallback for a location outside every screen.
    const ScreenArea* area = &screens.front();
    for (const ScreenArea& screen : screens)
        if (screen.frame.contains(location)) {
            area = &screen;
            break;
        }
    // The screen is chosen by its full frame, but the tip is kept within the visible part, clear
    // of panels and docks.
    const QRect& visible = area->visible;
    int x = location.x();
    int y = location.y();
    // With a visible area from 0 to 1920, a tip 200 wide at 1800 would end at 2000, so it moves to
    // 1720.
    if (x + size.width() > visible.x() + visible.width())
        x -= x + size.width() - (visible.x() + visible.width());
    // Checked after the right edge, so a tip wider than the screen keeps its beginning in view;
    // top and bottom follow the same order.
    if (x < visible.left())
        x = visible.left();
    if (y + size.height() > visible.y() + visible.height())
        y -= y + size.height() - (visible.y() + visible.height());
    if (y < visible.top())
        y = visible.top();
    return QRect(QPoint(x, y), size);
}

QRect TooltipWindow::SuggestedFrameForTooltip(const QVariant& text, const QPoint& location)
{
    std::vector<ScreenArea> screens;
    // The primary screen goes first because FrameInScreens falls back to the front entry.
    if (QScreen* primary = QGuiApplication::primaryScreen())
        screens.push_back({primary->geometry(), primary->availableGeometry()});
    for (QScreen* screen : QGuiApplication::screens())
        if (screen != QGuiApplication::primaryScreen())
            screens.push_back({screen->geometry(), screen->availableGeometry()});
    return FrameInScreens(SuggestedSizeForTooltip(text), location, screens);
}

void TooltipWindow::SetTooltip(const QVariant& text)
{
    mTooltipObject = text;
    if (text.metaType() == QMetaType::fromType<AttributedString>()) {
        mText->setTextFormat(Qt::RichText);
        mText->setText(text.value<AttributedString>().html);
    } else {
        // Set explicitly, since QLabel would otherwise guess and could read plain text with tags
        // as rich text.
        mText->setTextFormat(Qt::PlainText);
        mText->setText(text.toString());
    }
}

void TooltipWindow::OrderFrontWithDuration(double seconds)
{
    show();
    raise();
    // Replacing the timer starts the time anew: a later call overrides the earlier duration,
    // whether longer or shorter.
    delete mCloseTimer;
    mCloseTimer = new QTimer(this);
    mCloseTimer->setSingleShot(true);
    connect(mCloseTimer, &QTimer::timeout, this, &QWidget::close);
    mCloseTimer->start(static_cast<int>(std::lround(seconds * 1000.0)));
}

QString TooltipWindow::Description() const
{
    QTextDocument document;
    // Markup is parsed away here, so the description holds only readable text.
    if (mText->textFormat() == Qt::RichText)
        document.setHtml(mText->text());
    else
        document.setPlainText(mText->text());
    return QStringLiteral("TooltipWindow:\n%1").arg(document.toPlainText());
}

void TooltipWindow::closeEvent(QCloseEvent* event)
{
    // However the window was closed, the old timer must not close it again if it is shown later.
    // The null lets OrderFrontWithDuration delete without a check.
    delete mCloseTimer;
    mCloseTimer = nullptr;
    QWidget::closeEvent(event);
}

// Tooltip slider.

TooltipSlider::TooltipSlider(QWidget* parent) : QSlider(Qt::Horizontal, parent)
{
    QSlider::setRange(0, kSteps);
    // Lies below the range, so the first refresh counts as a change.
    mPreviousValue = mMinimum - 1;
}

TooltipSlider::~TooltipSlider()
{
    // The tip is a window without a parent and would otherwise outlive the slider.
    EndTooltip();
}

void TooltipSlider::SetRange(double minimum, double maximum)
{
    // The handle keeps its step, so the value changes with the range: halfway in 0 to 100 is 50,
    // and after a change to 0 to 200 it is 100.
    mMinimum = minimum;
    mMaximum = maximum;
    mPreviousValue = mMinimum - 1;
}

double TooltipSlider::PlainValue() const
{
    return mMinimum + (mMaximum - mMinimum) * value() / kSteps;
}

void TooltipSlider::SetDoubleValue(double value)
{
    // An empty or reversed range would divide by zero or turn the fraction round.
    if (mMaximum <= mMinimum)
        return;
    const double fraction = std::clamp((value - mMinimum) / (mMaximum - mMinimum), 0.0, 1.0);
    // Rounded to the nearest step, so reading the value back can differ slightly from the one set.
    setValue(static_cast<int>(std::lround(fraction * kSteps)));
}

double TooltipSlider::AdjustedValue(double plain, double minimum, double maximum, int width)
{
    // Too narrow a slider has no point of travel to share out.
    if (width <= 11 || plain <= minimum)
        return plain;
    // Adds half of what one point of travel is worth: with a range of 0 to 100 and a width of 111,
    // 50 becomes 50.5, and 99.8 is capped at 100. The minimum itself is returned unchanged above,
    // so it stays reachable.
    return std::min(plain + (maximum - minimum) / (width - 11) / 2, maximum);
}

double TooltipSlider::DoubleValue() const
{
    return AdjustedValue(PlainValue(), mMinimum, mMaximum, width());
}

QVariant TooltipSlider::TextForValue()
{
    if (!mDelegate)
        return QString();
    QVariant text = mDelegate->TooltipForValue(this, DoubleValue());
    // An empty string still counts as text for TipWith; an invalid variant would give no window.
    return text.isValid() ? text : QVariant(QString());
}

void TooltipSlider::mousePressEvent(QMouseEvent* event)
{
    // Ends a tip and timer left from a press whose release did not arrive.
    EndTooltip();
    const QVariant text = TextForValue();
    const QSize size = TooltipWindow::SuggestedSizeForTooltip(text);
    QWidget* above = parentWidget() ? parentWidget() : this;
    // The slider's position is relative to its parent, so the parent has to map it to the screen;
    // without one the slider maps its own origin.
    const QPoint origin = parentWidget() ? geometry().topLeft() : QPoint(0, 0);
    // Ticks above: the tooltip goes below the slider; otherwise above it.
    QPoint at = tickPosition() == QSlider::TicksAbove
                    ? QPoint(origin.x(), origin.y() + height() + kTooltipGap)
                    : QPoint(origin.x(), origin.y() - size.height() - kTooltipGap);
    at = above->mapToGlobal(at);
    mTooltip = TooltipWindow::TipWith(text, TooltipWindow::SuggestedFrameForTooltip(text, at), true);
    // The whole drag, however long: closed on release.
    if (mTooltip)
        mTooltip->OrderFrontWithDuration(kDragHoldSeconds);
    mRefresh = new QTimer(this);
    connect(mRefresh, &QTimer::timeout, this, &TooltipSlider::Timer);
    mRefresh->start(kRefreshMs);
    // The base class may move the handle now, after the text was taken; the next refresh brings
    // the tip up to date.
    QSlider::mousePressEvent(event);
}

void TooltipSlider::mouseReleaseEvent(QMouseEvent* event)
{
    QSlider::mouseReleaseEvent(event);
    EndTooltip();
}

void TooltipSlider::EndTooltip()
{
    // Can be called with nothing open: deleting null does nothing and the tip is checked first.
    delete mRefresh;
    mRefresh = nullptr;
    if (mTooltip)
        mTooltip->close();
    mTooltip = nullptr;
}

void TooltipSlider::Timer()
{
    const double value = DoubleValue();
    // Exact comparison is enough, since an unmoved handle at the same width and range computes the
    // same number.
    if (value == mPreviousValue)
        return;
    mPreviousValue = value;
    if (!mTooltip)
        return;
    const QVariant text = TextForValue();
    mTooltip->SetTooltip(text);
    // Only the size follows the text; the top left corner stays where the press put it.
    mTooltip->resize(TooltipWindow::SuggestedSizeForTooltip(text));
}
