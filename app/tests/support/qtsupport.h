#pragma once
// Qt helpers of the application tests: one QApplication for the test
// program (offscreen platform), answers to modal dialogs and alerts, event
// pumping until a condition holds, and screenshots.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// What a test saw of one modal window it answered.
struct ModalSeen {
    QString kind;   // the class name
    QString text;   // a message box's text, or the dialog's object name
    QString informative;
    QString defaultButton;
};

inline ModalSeen DescribeModal(QWidget* modal)
{
    ModalSeen seen;
    seen.kind = modal->metaObject()->className();
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        seen.text = box->text();
        seen.informative = box->informativeText();
        if (box->defaultButton())
            seen.defaultButton = box->defaultButton()->text();
    } else {
        seen.text = modal->objectName();
    }
    return seen;
}

class ModalAnswerer;
inline QApplication* TestApplication();

// Every modal window of a test program gets an answer, so that no nested
// modal loop waits for ever: the newest ModalAnswerer that takes it acts on
// it; one that none takes is recorded, fails the running test with its
// text, and is closed (a dialog rejected); so is one whose step failed. A
// window is offered each time it becomes the active modal one.
class ModalGuard : public QObject {
public:
    static ModalGuard& Shared()
    {
        if (!qApp)
            TestApplication();
        static ModalGuard* guard = new ModalGuard;
        return *guard;
    }
    void Add(ModalAnswerer* answerer) { mAnswerers.push_back(answerer); }
    void Remove(ModalAnswerer* answerer) { std::erase(mAnswerers, answerer); }
    bool Has(const ModalAnswerer* answerer) const
    {
        return std::find(mAnswerers.begin(), mAnswerers.end(), answerer) != mAnswerers.end();
    }
    // The modals no answerer took, since the program started.
    const std::vector<ModalSeen>& Unexpected() const { return mUnexpected; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget*>(watched)->isWindow())
            watched->setProperty(kShown, watched->property(kShown).toInt() + 1);
        return false;
    }

private:
    static constexpr char kShown[] = "modalGuardShown";

    ModalGuard()
    {
        qApp->installEventFilter(this);
        connect(&mTimer, &QTimer::timeout, this, &ModalGuard::Poll);
        mTimer.start(20);
    }
    inline void Poll();

    std::vector<ModalAnswerer*> mAnswerers;
    std::vector<ModalSeen> mUnexpected;
    QPointer<QWidget> mLast;
    int mLastShown = 0;
    QTimer mTimer;
};

inline QApplication* TestApplication()
{
    static int argc = 1;
    static char name[] = "seeker-test";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static QApplication* application = new QApplication(argc, argv);
        QApplication::setApplicationName("Seeker");
        QApplication::setQuitOnLastWindowClosed(false);
        (void)application;
        ModalGuard::Shared();
    }
    return qobject_cast<QApplication*>(qApp);
}

// Runs the event loop until done() holds or the time is over.
inline bool PumpUntil(const std::function<bool()>& done, int milliseconds = 60000)
{
    QDeadlineTimer deadline(milliseconds);
    // Sleeps between looks instead of spinning: on a loaded machine a
    // spinning test takes the processors from the servers it waits for.
    QTimer tick;
    tick.start(5);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// PumpUntil that fails the test, naming what it waited for, when the time
// is over.
inline bool WaitFor(const char* what, const std::function<bool()>& done, int milliseconds = 60000)
{
    if (PumpUntil(done, milliseconds))
        return true;
    ADD_FAILURE() << "waited " << milliseconds << " ms in vain for: " << what;
    return false;
}

// Answers the modal windows that come up while it lives, in order: each
// step gets the window and acts on it (fills fields, clicks a button). The
// record keeps what came. A modal that comes when the steps are used up is
// left to the guard (an unexpected one).
class ModalAnswerer {
public:
    using Step = std::function<void(QWidget*)>;
    explicit ModalAnswerer(std::vector<Step> steps) : mSteps(std::move(steps))
    {
        ModalGuard::Shared().Add(this);
    }
    ~ModalAnswerer() { ModalGuard::Shared().Remove(this); }
    ModalAnswerer(const ModalAnswerer&) = delete;
    ModalAnswerer& operator=(const ModalAnswerer&) = delete;
    const std::vector<ModalSeen>& Seen() const { return mSeen; }
    // Every step taken, none of them failed.
    bool Done() const { return mNext == mSteps.size() && !mFailed; }
    // Whether a step failed (its window was closed then).
    bool Failed() const { return mFailed; }
    void SetFailed() { mFailed = true; }
    // Modals that match come apart from the steps, whenever they come (an
    // alert a race may or may not bring): each gets `step`.
    void AlsoAnswer(std::function<bool(const ModalSeen&)> match, Step step)
    {
        mAlsoMatch = std::move(match);
        mAlsoStep = std::move(step);
    }
    // The step for this modal, or none when this answerer does not take it.
    Step Take(const ModalSeen& seen)
    {
        if (mAlsoMatch && mAlsoMatch(seen))
            return mAlsoStep;
        if (mNext < mSteps.size()) {
            mSeen.push_back(seen);
            return mSteps[mNext++];
        }
        return Step();
    }

private:
    std::vector<Step> mSteps;
    size_t mNext = 0;
    std::vector<ModalSeen> mSeen;
    std::function<bool(const ModalSeen&)> mAlsoMatch;
    Step mAlsoStep;
    bool mFailed = false;
};

// Closes a modal window as its close box would (a dialog rejected).
inline void CloseModal(QWidget* window)
{
    if (auto* dialog = qobject_cast<QDialog*>(window))
        dialog->reject();
    else
        window->close();
}

inline void ModalGuard::Poll()
{
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal)
        return;
    // A modal is offered when it becomes the active one: shown anew, or
    // active again once a modal over it has gone.
    const int shown = modal->property(kShown).toInt();
    if (modal == mLast && shown == mLastShown)
        return;
    mLast = modal;
    mLastShown = shown;
    const ModalSeen seen = DescribeModal(modal);
    ModalAnswerer::Step step;
    ModalAnswerer* taker = nullptr;
    for (auto answerer = mAnswerers.rbegin(); answerer != mAnswerers.rend() && !step; ++answerer)
        if ((step = (*answerer)->Take(seen)))
            taker = *answerer;
    if (!step) {
        mUnexpected.push_back(seen);
        ADD_FAILURE() << "unexpected modal " << seen.kind.toStdString() << ": \"" << seen.text.toStdString()
                      << "\" " << seen.informative.toStdString();
        step = CloseModal;
    }
    QPointer<QWidget> guard(modal);
    QTimer::singleShot(0, modal, [this, step, guard, taker] {
        if (!guard)
            return;
        // A step that fails (an ASSERT returns from it early) leaves no
        // window open for the test to wait on: the window is closed and
        // its answerer is not done. Its results are caught, then reported
        // as they came.
        ::testing::TestPartResultArray results;
        {
            ::testing::ScopedFakeTestPartResultReporter catcher(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
            step(guard);
        }
        bool failed = false;
        for (int i = 0; i < results.size(); ++i) {
            const ::testing::TestPartResult& result = results.GetTestPartResult(i);
            failed = failed || result.failed();
            GTEST_MESSAGE_AT_(result.file_name(), result.line_number(), result.message(), result.type());
        }
        if (!failed)
            return;
        if (taker && Has(taker))
            taker->SetFailed();
        if (guard && guard->isVisible())
            CloseModal(guard);
    });
}

// A step that clicks the button with that text (or object name).
inline ModalAnswerer::Step Press(const QString& button)
{
    return [button](QWidget* window) {
        for (QAbstractButton* candidate : window->findChildren<QAbstractButton*>())
            if (candidate->text() == button || candidate->objectName() == button) {
                candidate->click();
                return;
            }
        ADD_FAILURE() << "no button " << button.toStdString() << " in " << window->objectName().toStdString();
    };
}

// A step that types into named line edits, then clicks a button.
inline ModalAnswerer::Step Fill(std::vector<std::pair<QString, QString>> fields, const QString& button)
{
    return [fields, button](QWidget* window) {
        for (const auto& [name, text] : fields) {
            auto* edit = window->findChild<QLineEdit*>(name);
            if (edit)
                edit->setText(text);
            else
                ADD_FAILURE() << "no field " << name.toStdString();
        }
        Press(button)(window);
    };
}

// Saves a window as <build>/screenshots/<name>.png; the path.
inline QString SaveScreenshot(QWidget* window, const QString& name)
{
    const QString folder = QStringLiteral(WIMBREL_BINARY_DIR "/screenshots");
    QDir().mkpath(folder);
    const QString path = folder + "/" + name + ".png";
    window->grab().save(path, "PNG");
    return path;
}

// The texts of the shown labels under view that are narrower than their
// text: what a person sees cut, once the pending layouts are done.
// The shown widgets of view drawn smaller than they need: a label cut in
// width, or in height (a wrapped one: for its width), a field, button or
// box lower or narrower than its smallest size. Each is named by its object
// name, or its text.
inline QStringList SquashedWidgets(QWidget* view)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QStringList squashed;
    for (QWidget* widget : view->findChildren<QWidget*>()) {
        if (!widget->isVisible())
            continue;
        const QSize least = widget->minimumSizeHint();
        QString name = widget->objectName();
        bool small = false;
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (label->text().isEmpty())
                continue;
            small = label->wordWrap() ? label->height() < label->heightForWidth(label->width())
                                      : label->width() < least.width() || label->height() < least.height();
            name = label->text();
        } else if (qobject_cast<QLineEdit*>(widget) || qobject_cast<QAbstractButton*>(widget)) {
            small = widget->height() < least.height() || widget->width() < least.width();
            if (auto* button = qobject_cast<QAbstractButton*>(widget); button && name.isEmpty())
                name = button->text();
        }
        if (small)
            squashed << QStringLiteral("%1 (%2x%3 < %4x%5)")
                            .arg(name)
                            .arg(widget->width())
                            .arg(widget->height())
                            .arg(least.width())
                            .arg(least.height());
    }
    return squashed;
}

inline QStringList CutLabelTexts(QWidget* view)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QStringList cut;
    for (QLabel* label : view->findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty() && label->width() < label->minimumSizeHint().width())
            cut << label->text();
    return cut;
}
