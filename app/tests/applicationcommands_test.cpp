// Copy without line breaks, the support mail, the exception message and
// the event rewrites.

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QUrlQuery>
#include <QWidget>

#include "app/seeker/applicationcommands.h"
#include "app/shell/userdefaults.h"
#include "app/tests/support/qtsupport.h"
#include "foundation/tests/support/process_test_support.h"

// Checks three helpers that turn values into text or a URL, and one event filter. The helpers are
// called directly and compared with exact results, so those tests need no application object. The
// filter test sends made-up key and mouse events through the application to a widget that records
// what reaches it, and compares the recorded modifiers with those sent. The tests share no state.
TEST(ApplicationCommands, CopyWithoutLineBreaks)
{
    // The changed flag is checked apart from the text. In the mixed row the single breaks after "a
    // " and after "d" each become one space, while the blank line between b and c and the final
    // break stay.
    struct Case {
        const char* what;
        QString text;
        bool changed;
        QString result;
    } cases[] = {
        {"CR LF", "one\r\ntwo", true, "one two"},
        {"trailing spaces", "line   \nnext", true, "line next"},
        {"paragraphs", "first\n\nsecond", false, "first\n\nsecond"},
        {"indented line", "first\n  indented", false, "first\n  indented"},
        {"final break", "end\n", false, "end\n"},
        {"mixed", "a \nb\n\nc\r\n\td\nx\n", true, "a b\n\nc\r\td x\n"},
        {"no-break space and line separator", QString("a") + QChar(0xA0) + QChar(0x2028) + "b", true, "a b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset for each row, so a row that expects false cannot pass or fail on a true left by
        // the row before.
        bool changed = false;
        EXPECT_EQ(TextWithoutLineBreaks(c.text, &changed), c.result);
        EXPECT_EQ(changed, c.changed);
    }
}

TEST(ApplicationCommands, SupportCaseCodeAndMail)
{
    // Each draw gives a new number (7, 14, 21 and so on), so the pattern of three consonant and
    // vowel pairs is tested on changing input.
    unsigned next = 0;
    const QString code = SupportCaseCode([&] { return next += 7; });
    EXPECT_TRUE(QRegularExpression("^[BCDFGHJKLMNPQRSTVWXZ][AEIOUY]([BCDFGHJKLMNPQRSTVWXZ][AEIOUY]){2}$")
                    .match(code)
                    .hasMatch())
        << code.toStdString();
    unsigned five = 5;
    // A constant 5 picks the same place in both letter sets: H is the sixth consonant and Y the
    // sixth vowel of the pattern above, which gives HY three times.
    EXPECT_EQ(SupportCaseCode([&] { return five; }), "HYHYHY");

    // The texts hold characters with a meaning in a URL. An unencoded & would start another query
    // item and an unencoded # a fragment, cutting off the rest of the subject or body.
    const QUrl url = SupportMailUrl("support@example.com", "Case #KAL & more", "line 1\nA&B=C #2 50%\n");
    ASSERT_TRUE(url.isValid());
    EXPECT_EQ(url.scheme(), "mailto");
    const QUrlQuery query(url);
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Case #KAL & more");
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded), "line 1\nA&B=C #2 50%\n");
    EXPECT_FALSE(url.hasFragment());
}

TEST(ApplicationCommands, ExceptionMessageKeepsPercentSigns)
{
    // The message holds both printf and QString::arg markers. If it were put in first and another
    // arg() call followed, the %1 inside it would be replaced.
    EXPECT_EQ(ExceptionAlertMessage("Range", "index %d of %1 %@", "\tframe"),
              "Uncaught exception:Range\nindex %d of %1 %@\n\n\tframe\n\nPlease report this bug (you can copy & paste "
              "the text).");
}

namespace {

// Stores the events as they arrive, after filters on the application have had their turn.
class Recorder : public QWidget {
public:
    std::vector<std::pair<int, Qt::KeyboardModifiers>> keys;
    std::vector<Qt::KeyboardModifiers> clicks;

protected:
    void keyPressEvent(QKeyEvent* event) override { keys.push_back({event->key(), event->modifiers()}); }
    void mousePressEvent(QMouseEvent* event) override { clicks.push_back(event->modifiers()); }
};

}  // namespace

TEST(ApplicationCommands, EventRewrites)
{
    // Made before the application and the defaults, and as the first local it is also destroyed
    // last.
    ScratchHome home;
    TestApplication();
    UserDefaults defaults("com.velmor.Seeker");
    EventRewriter rewriter(defaults);
    // Installed on the application object, the filter sees an event before the widget it is meant
    // for.
    qApp->installEventFilter(&rewriter);
    Recorder view;
    auto key = [&](int code, Qt::KeyboardModifiers modifiers) {
        QKeyEvent event(QEvent::KeyPress, code, modifiers);
        // sendEvent delivers at once and does not take ownership, so the event can live on the
        // stack and the record is complete on return.
        QApplication::sendEvent(&view, &event);
    };
    auto click = [&](Qt::KeyboardModifiers modifiers) {
        QMouseEvent event(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), QPointF(5, 5), Qt::LeftButton,
                          Qt::LeftButton, modifiers);
        QApplication::sendEvent(&view, &event);
    };
    key(Qt::Key_Return, Qt::ControlModifier);
    key(Qt::Key_Enter, Qt::MetaModifier | Qt::ShiftModifier);
    key(Qt::Key_Return, Qt::AltModifier);
    key(Qt::Key_A, Qt::ControlModifier);
    ASSERT_EQ(view.keys.size(), 4u);
    // Return and Enter lose Control or Meta but keep Shift. Alt+Return and Control+A come through
    // as sent, so neither the key nor the modifier alone sets off the rewrite.
    EXPECT_EQ(view.keys[0], (std::pair<int, Qt::KeyboardModifiers>{Qt::Key_Return, Qt::NoModifier}));
    EXPECT_EQ(view.keys[1], (std::pair<int, Qt::KeyboardModifiers>{Qt::Key_Enter, Qt::ShiftModifier}));
    EXPECT_EQ(view.keys[2], (std::pair<int, Qt::KeyboardModifiers>{Qt::Key_Return, Qt::AltModifier}));
    EXPECT_EQ(view.keys[3], (std::pair<int, Qt::KeyboardModifiers>{Qt::Key_A, Qt::ControlModifier}));

    defaults.SetBool("OpenDocumentsInTabsReverseOnControlKey", false);
    click(Qt::MetaModifier);
    // The setting changes while the filter is installed, and the next click already follows it:
    // Meta is kept under false, and under true it is taken out with Shift left in place.
    defaults.SetBool("OpenDocumentsInTabsReverseOnControlKey", true);
    click(Qt::MetaModifier | Qt::ShiftModifier);
    ASSERT_EQ(view.clicks.size(), 2u);
    EXPECT_EQ(view.clicks[0], Qt::MetaModifier);
    EXPECT_EQ(view.clicks[1], Qt::ShiftModifier);
    // The view is destroyed before the rewriter, so without this the events of its teardown would
    // still pass through the filter.
    qApp->removeEventFilter(&rewriter);
}
