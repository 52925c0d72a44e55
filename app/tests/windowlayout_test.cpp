// Window families in cascade.

#include <gtest/gtest.h>

#include <QCloseEvent>

#include "app/searchwindow/windowlayout.h"
#include "app/tests/support/qtsupport.h"
#include "foundation/tests/support/process_test_support.h"

TEST(WindowLayout, CascadeStaysOnTheScreenNearItsEdges)
{
    // The visible area ends at x 1440 and y 900. A 600 by 400 frame at y 490 ends at 890, so a
    // step of 22 would take it to 912; at x 830 it ends at 1430 and would reach 1452. Only the
    // coordinate that overflows goes back to its edge.
    const QRect screen(0, 30, 1440, 870); // below a 30-pixel panel
    using Placed = WindowLayout::Placed;
    struct Case {
        std::vector<Placed> family;
        // Empty when no place is free: the last case overflows both edges and wraps to (0, 30),
        // where its own window already stands.
        std::optional<QPoint> position;
    } cases[] = {
        {{{QRect(100, 100, 600, 400), screen}}, QPoint(122, 122)},
        // Near the bottom: back to the top of the visible area.
        {{{QRect(100, 490, 600, 400), screen}}, QPoint(122, 30)},
        // Near the right edge: to the left edge.
        {{{QRect(830, 100, 600, 400), screen}}, QPoint(0, 122)},
        // Both edges.
        {{{QRect(830, 490, 600, 400), screen}}, QPoint(0, 30)},
        // The first candidate is taken: the next window's.
        {{{QRect(100, 100, 600, 400), screen}, {QRect(122, 122, 600, 400), screen}}, QPoint(144, 144)},
        // Every candidate taken.
        {{{QRect(0, 30, 1440, 870), screen}}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(WindowLayout::CascadePosition(c.family), c.position) << c.family.front().frame.x();
}

TEST(WindowLayout, RealWindowsCascadeAndTheLastFrameIsSaved)
{
    ScratchHome home;
    TestApplication();
    QWidget first, second, third;
    // All three start alike, so a difference in their frames comes from the layout.
    for (QWidget* window : {&first, &second, &third})
        window->setGeometry(200, 200, 400, 300);
    WindowLayout layout("DetachedPreviewText");
    layout.AddWindow(&first);
    layout.AddWindow(&second);
    EXPECT_EQ(second.geometry().topLeft(), first.geometry().topLeft() + QPoint(22, 22));
    EXPECT_EQ(second.geometry().size(), QSize(400, 300));
    // The lookup compares top-left corners with a little slack: 2 pixels off still matches, 3
    // pixels off does not.
    EXPECT_EQ(layout.FindWindowAtPosition(second.geometry().topLeft() + QPoint(2, -2)), &second);
    EXPECT_EQ(layout.FindWindowAtPosition(second.geometry().topLeft() + QPoint(3, 0)), nullptr);
    // The order matters: second leaves last, so its frame is the one that third must take over.
    layout.RemoveWindow(&first);
    layout.RemoveWindow(&second);
    // The family is empty: the last frame is saved and a new window takes it.
    layout.AddWindow(&third);
    EXPECT_EQ(third.geometry(), second.geometry());
}

TEST(WindowLayout, ASingleWindowKeepsItsFrameUnderItsName)
{
    ScratchHome home;
    TestApplication();
    QWidget before, after, other;
    AutoSaveFrame(&before, "Logs");
    before.show();
    before.setGeometry(130, 140, 520, 360);
    // Lets the events of the new geometry be handled while the window is still shown.
    QApplication::processEvents();
    before.hide();
    AutoSaveFrame(&after, "Logs");
    EXPECT_EQ(after.geometry(), before.geometry()) << "taken at once";
    // Set before the call, so that a wrongly restored frame would show up as a change.
    other.setGeometry(10, 20, 300, 200);
    AutoSaveFrame(&other, "NewRemoteFolder");
    EXPECT_EQ(other.geometry(), QRect(10, 20, 300, 200)) << "nothing saved under that name";
    // A moved window saves its new frame while shown.
    after.show();
    after.setGeometry(160, 170, 500, 340);
    QApplication::processEvents();
    QWidget third;
    AutoSaveFrame(&third, "Logs");
    EXPECT_EQ(third.geometry(), after.geometry());
}

namespace {

class RefusingWindow : public ManagedWindow {
protected:
    // An ignored close event makes QWidget::close() fail and leaves the window on the screen.
    void closeEvent(QCloseEvent* event) override { event->ignore(); }
};

} // namespace

TEST(WindowLayout, OptionCloseClosesTheFamilyButARefusingWindowStays)
{
    ScratchHome home;
    TestApplication();
    // Declared before the windows and so destroyed after them, since they are given its address.
    WindowLayout layout("DetachedPreviewPDF");
    ManagedWindow first, third, alone;
    RefusingWindow second;
    // The cast gives the braced list one element type; &first and &second differ in theirs.
    for (ManagedWindow* window : {&first, static_cast<ManagedWindow*>(&second), &third}) {
        window->show();
        layout.AddWindow(window);
        window->SetWindowLayout(&layout);
    }
    alone.show();
    first.CloseButton(false);
    EXPECT_FALSE(first.isVisible());
    EXPECT_TRUE(third.isVisible());
    // Back on the screen, so that the close of the whole family has something to do here.
    first.show();
    third.CloseButton(true);
    EXPECT_FALSE(first.isVisible());
    EXPECT_TRUE(second.isVisible());
    EXPECT_FALSE(third.isVisible());
    // A refusal must not leave the layout in its closing state, and the refusing window must
    // remain a member that can be found.
    EXPECT_FALSE(layout.ClosingAll());
    EXPECT_NE(layout.FindWindowAtPosition(second.geometry().topLeft()), nullptr);
    alone.CloseButton(true); // no family: it closes alone
    EXPECT_FALSE(alone.isVisible());
}
