#pragma once
// TooltipWindow: a frameless tool window that shows a text next to a point
// of the screen and closes itself after a while. A text is plain (QString)
// or rich (AttributedString, HTML); anything else gives no window.
//
// TooltipSlider: a slider over a double range that shows its value's text
// in a tooltip window while it is dragged; the text comes from its
// delegate. Its value is raised by half the value of one point of knob
// travel, so the end of the track reaches the maximum.
//
// Main thread only.

#include <QColor>
#include <QLabel>
#include <QMetaType>
#include <QPointer>
#include <QRect>
#include <QSlider>
#include <QString>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <vector>

// A text with attributes, as HTML.
struct AttributedString {
    QString html;
};
Q_DECLARE_METATYPE(AttributedString)

class TooltipWindow : public QWidget {
    Q_OBJECT
public:
    TooltipWindow();
    ~TooltipWindow() override;

    static void SetDefaultBackgroundColor(const QColor& color);
    static QColor DefaultBackgroundColor();
    static void SetDefaultDuration(double seconds);
    static double DefaultDuration();

    // A window for a QString or AttributedString at frame (screen
    // coordinates), null for anything else. With display the window is shown
    // for the default duration and deletes itself when it closes (the
    // caller does not own it); without, the caller owns the unshown window.
    static TooltipWindow* TipWith(const QVariant& text, const QRect& frame, bool display);
    // The content size for the text; zero for anything but a text.
    static QSize SuggestedSizeForTooltip(const QVariant& text);
    // A frame of the suggested size at location, kept inside the available
    // area of the screen holding the point (the primary screen when none).
    static QRect SuggestedFrameForTooltip(const QVariant& text, const QPoint& location);

    // The same placement, given the screens: each a (geometry, available
    // geometry) pair, the first being the primary one.
    struct ScreenArea {
        QRect frame;
        QRect visible;
    };
    static QRect FrameInScreens(const QSize& size, const QPoint& location, const std::vector<ScreenArea>& screens);

    QVariant Tooltip() const { return mTooltipObject; }
    void SetTooltip(const QVariant& text);
    // Shows the window and closes it after that time (replacing an earlier
    // close timer).
    void OrderFrontWithDuration(double seconds);
    QString Description() const;
    QLabel* TextField() const { return mText; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLabel* mText;
    QTimer* mCloseTimer = nullptr;
    QVariant mTooltipObject;
};

class TooltipSlider;

// What a TooltipSlider asks for its tooltip's text.
class TooltipSliderDelegate {
public:
    virtual ~TooltipSliderDelegate() = default;
    // A QString or AttributedString.
    virtual QVariant TooltipForValue(TooltipSlider* slider, double value) = 0;
};

class TooltipSlider : public QSlider {
    Q_OBJECT
public:
    // Steps of the platform value across the range.
    static constexpr int kSteps = 10000;

    explicit TooltipSlider(QWidget* parent = nullptr);
    ~TooltipSlider() override;

    void SetDelegate(TooltipSliderDelegate* delegate) { mDelegate = delegate; }
    TooltipSliderDelegate* Delegate() const { return mDelegate; }
    void SetRange(double minimum, double maximum);
    double Minimum() const { return mMinimum; }
    double Maximum() const { return mMaximum; }
    // The platform value (the knob's place), and setting it.
    double PlainValue() const;
    void SetDoubleValue(double value);
    // The adjusted value (a slider 11 points wide or less reports its plain
    // value).
    double DoubleValue() const;
    float FloatValue() const { return static_cast<float>(DoubleValue()); }
    static double AdjustedValue(double plain, double minimum, double maximum, int width);

    // The tooltip refresh step; the shown window while dragging.
    void Timer();
    TooltipWindow* ShownTooltip() const { return mTooltip; }
    // The delegate's text, empty without delegate.
    QVariant TextForValue();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void EndTooltip();

    TooltipSliderDelegate* mDelegate = nullptr;
    double mMinimum = 0;
    double mMaximum = 1;
    double mPreviousValue;
    QPointer<TooltipWindow> mTooltip;
    QTimer* mRefresh = nullptr;
};
