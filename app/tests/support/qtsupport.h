#pragma once
// Qt helpers of the application tests: one QApplication for the test
// program (offscreen platform), answers to modal dialogs and alerts, event
// pumping until a condition holds, and screenshots.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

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
    }
    return qobject_cast<QApplication*>(qApp);
}

// Runs the event loop until done() holds or the time is over.
inline bool PumpUntil(const std::function<bool()>& done, int milliseconds = 60000)
{
    QDeadlineTimer deadline(milliseconds);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// What a test saw of one modal window it answered.
struct ModalSeen {
    QString kind;   // the class name
    QString text;   // a message box's text, or the dialog's object name
    QString informative;
    QString defaultButton;
};

// Answers the modal windows that come up, in order: each step gets the
// window and acts on it (fills fields, clicks a button). The record keeps
// what came.
class ModalAnswerer : public QObject {
public:
    using Step = std::function<void(QWidget*)>;
    explicit ModalAnswerer(std::vector<Step> steps) : mSteps(std::move(steps))
    {
        connect(&mTimer, &QTimer::timeout, this, &ModalAnswerer::Poll);
        mTimer.start(20);
    }
    const std::vector<ModalSeen>& Seen() const { return mSeen; }
    bool Done() const { return mNext == mSteps.size(); }
    // Modals that match come apart from the steps, whenever they come (an
    // alert a race may or may not bring): each gets `step`.
    void AlsoAnswer(std::function<bool(const ModalSeen&)> match, Step step)
    {
        mAlsoMatch = std::move(match);
        mAlsoStep = std::move(step);
    }

private:
    void Poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == mLast)
            return;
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
        Step step;
        if (mAlsoMatch && mAlsoMatch(seen)) {
            step = mAlsoStep;
        } else if (mNext < mSteps.size()) {
            mSeen.push_back(seen);
            step = mSteps[mNext++];
        } else {
            return;
        }
        mLast = modal;
        QPointer<QWidget> guard(modal);
        QTimer::singleShot(0, modal, [step, guard] {
            if (guard)
                step(guard);
        });
    }

    std::vector<Step> mSteps;
    size_t mNext = 0;
    QPointer<QWidget> mLast;
    std::vector<ModalSeen> mSeen;
    std::function<bool(const ModalSeen&)> mAlsoMatch;
    Step mAlsoStep;
    QTimer mTimer;
};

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
        if (auto* dialog = qobject_cast<QDialog*>(window))
            dialog->reject();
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
inline QStringList CutLabelTexts(QWidget* view)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QStringList cut;
    for (QLabel* label : view->findChildren<QLabel*>())
        if (label->isVisible() && !label->text().isEmpty() && label->width() < label->minimumSizeHint().width())
            cut << label->text();
    return cut;
}
