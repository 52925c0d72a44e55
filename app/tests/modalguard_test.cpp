// The modal guard of the application tests: a modal window that no answerer
// of the test takes is closed, recorded and fails the test with its text,
// and one whose answering step fails is closed too, so a nested modal loop
// never waits for ever.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QDialog>
#include <QTimer>

#include "app/shell/systemutils.h"
#include "app/tests/support/qtsupport.h"

namespace {

int sAnswer = 42;
int sResult = 42;

void RunAlert(const char* title)
{
    sAnswer = RunAlertPanelWithStyleAndDefaultButton(kAlertWarning, QString::fromUtf8(title),
                                                     QStringLiteral("The informative text"), QStringLiteral("OK"),
                                                     QStringLiteral("Cancel"), QString(), 1);
}

void RunDialog()
{
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("mStrayDialog"));
    sResult = dialog.exec();
}

bool sStepDone = true;
bool sClosedByTheTest = false;

// A dialog whose answering step fails before it acts on it.
void RunDialogWithAFailingStep()
{
    ModalAnswerer answers({[](QWidget* window) {
        ASSERT_EQ(window->objectName().toStdString(), "mOtherDialog") << "the step gives up";
    }});
    QDialog dialog;
    dialog.setObjectName(QStringLiteral("mAskingDialog"));
    // Were it left open, the test would end it instead of waiting for ever.
    QTimer::singleShot(60000, &dialog, [&dialog] {
        sClosedByTheTest = true;
        dialog.reject();
    });
    sResult = dialog.exec();
    sStepDone = answers.Done();
}

TEST(ModalGuard, AnAlertNoAnswererTakesIsClosedAndFailsTheTestNamingIt)
{
    TestApplication();
    const size_t before = ModalGuard::Shared().Unexpected().size();
    EXPECT_NONFATAL_FAILURE(RunAlert("The disk is on fire"), "The disk is on fire");
    EXPECT_EQ(sAnswer, kAlertAlternateReturn) << "closed without a button: the alternate";
    ASSERT_EQ(ModalGuard::Shared().Unexpected().size(), before + 1);
    EXPECT_EQ(ModalGuard::Shared().Unexpected().back().text.toStdString(), "The disk is on fire");
    EXPECT_EQ(ModalGuard::Shared().Unexpected().back().informative.toStdString(), "The informative text");

    EXPECT_NONFATAL_FAILURE(RunDialog(), "mStrayDialog");
    EXPECT_EQ(sResult, QDialog::Rejected);
}

TEST(ModalGuard, AnswerersTakeTheirStepsNewestFirstAndWhatComesAfterIsUnexpected)
{
    TestApplication();
    ModalAnswerer outer({Press("OK")});
    {
        ModalAnswerer inner({Press("Cancel")});
        RunAlert("First");
        EXPECT_EQ(sAnswer, kAlertAlternateReturn);
        ASSERT_EQ(inner.Seen().size(), 1u);
        EXPECT_EQ(inner.Seen()[0].text.toStdString(), "First");
        EXPECT_EQ(inner.Seen()[0].defaultButton.toStdString(), "OK");
        // The inner one is used up: the outer one takes the next.
        RunAlert("Second");
        EXPECT_EQ(sAnswer, kAlertDefaultReturn);
        ASSERT_EQ(outer.Seen().size(), 1u);
        EXPECT_EQ(outer.Seen()[0].text.toStdString(), "Second");
    }
    const size_t before = ModalGuard::Shared().Unexpected().size();
    EXPECT_NONFATAL_FAILURE(RunAlert("Third"), "Third");
    EXPECT_EQ(ModalGuard::Shared().Unexpected().size(), before + 1);

    // An alert a race may bring is answered whenever it comes.
    outer.AlsoAnswer([](const ModalSeen& seen) { return seen.text == QLatin1String("Maybe"); }, Press("OK"));
    RunAlert("Maybe");
    EXPECT_EQ(sAnswer, kAlertDefaultReturn);
    EXPECT_EQ(ModalGuard::Shared().Unexpected().size(), before + 1);
}

// The failure of a step's ASSERT fails the test, its window is closed at
// once and the answerer is not done.
TEST(ModalGuard, AStepThatFailsClosesItsWindowAndFailsTheTest)
{
    TestApplication();
    sResult = 42;
    EXPECT_FATAL_FAILURE(RunDialogWithAFailingStep(), "the step gives up");
    EXPECT_EQ(sResult, QDialog::Rejected);
    EXPECT_FALSE(sClosedByTheTest) << "the window was left open";
    EXPECT_FALSE(sStepDone);
}

} // namespace
