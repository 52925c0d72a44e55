/*
 * Catches exceptions at the point where Qt delivers events and reports them to the user. notify
 * gathers the type name, the reason and the stack, then ShowExceptionAlert blocks until a button
 * is chosen. Continue returns to the event loop with the event counted as unhandled. Quit writes
 * the search-center settings, if there is a center, and ends the process through the replaceable
 * sExit.
 */
#include "app/seeker/wimbrelapp.h"

#include <QMessageBox>
#include <QPushButton>

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "app/seeker/applicationcommands.h"
#include "app/shell/modalscope.h"
#include "app/shell/searchcentercontroller.h"
#include "client/wimbrelsearchadmin.h"

namespace {

// Frames shown at most.
constexpr int kStackFrames = 64;

// Gives a readable type name: on Linux "St13runtime_error" becomes "std::runtime_error". If
// demangling fails, the raw name is used. The demangler allocates its result with malloc, hence
// std::free as the deleter.
QString TypeName(const std::type_info* type)
{
    if (!type)
        return QStringLiteral("unknown exception");
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                std::free);
    return QString::fromUtf8(status == 0 && name ? name.get() : type->name());
}

}  // namespace

// _exit skips exit handlers and static destructors, and it does not flush stdio either, so
// buffered output is written out first.
std::function<void(int status)> WimbrelApp::sExit = [](int status) {
    std::fflush(nullptr);
    _exit(status);
};

WimbrelApp::WimbrelApp(int& argc, char** argv) : QApplication(argc, argv) {}

bool WimbrelApp::notify(QObject* receiver, QEvent* event)
{
    try {
        return QApplication::notify(receiver, event);
    } catch (const std::exception& error) {
        // The catch is by reference to a polymorphic class, so typeid yields the type actually
        // thrown, not std::exception.
        ShowExceptionAlert(TypeName(&typeid(error)), QString::fromUtf8(error.what()), CallStack());
    } catch (...) {
        // A thrown value that is no std::exception, such as an int, has no what(), so the reason
        // stays empty and the type comes from the C++ runtime.
        ShowExceptionAlert(TypeName(abi::__cxa_current_exception_type()), QString(), CallStack());
    }
    return false;
}

QString WimbrelApp::CallStack()
{
    void* frames[kStackFrames];
    const int count = backtrace(frames, kStackFrames);
    // The array and its strings are one allocated block, so freeing the outer pointer releases
    // everything. On failure the pointer is null, the loop is skipped and the result is empty.
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, count), std::free);
    QStringList lines;
    // The first frame is this function.
    for (int i = 1; symbols && i < count; ++i)
        lines << QString::fromLocal8Bit(symbols.get()[i]);
    return lines.join('\n');
}

void WimbrelApp::ShowExceptionAlert(const QString& name, const QString& reason, const QString& stack)
{
    // The texts are set as they stand: a "%" in them is no placeholder.
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Internal Error!"),
                    ExceptionAlertMessage(name, reason, stack));
    box.setObjectName("ExceptionAlert");
    // Template names in a stack contain "<" and ">", which automatic format detection could take
    // for markup.
    box.setTextFormat(Qt::PlainText);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPushButton* continueButton = box.addButton(QStringLiteral("Continue"), QMessageBox::AcceptRole);
    // As the sole button with the reject role this is also Qt's escape button, so pressing Escape
    // counts as Quit, while Return takes the default, Continue.
    QPushButton* quitButton = box.addButton(QStringLiteral("Quit"), QMessageBox::RejectRole);
    box.setDefaultButton(continueButton);
    {
        // The inner block ends the modal scope as soon as the dialog closes, before the choice is
        // acted on.
        ModalScope modal;
        box.exec();
    }
    if (box.clickedButton() != quitButton)
        return;
    // No quit sequence, but what the user made of the history, templates and
    // bookmarks is kept.
    if (WBSearchCenterRef center = SearchCenterController::SearchCenterRef())
        WBWriteSearchCenterSettings(center);
    if (sExit)
        sExit(1);
}
