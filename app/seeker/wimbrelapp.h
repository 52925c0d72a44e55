#pragma once
// WimbrelApp: Seeker's application object. An exception that reaches the
// event loop uncaught is shown in an alert with the call stack; the user
// continues, or quits at once with status 1 after the search-center
// settings (history, templates, bookmarks) are written.
//
// Main thread only.

#include <QApplication>
#include <QString>

#include <functional>

class WimbrelApp : public QApplication {
public:
    WimbrelApp(int& argc, char** argv);

    bool notify(QObject* receiver, QEvent* event) override;

    // The call stack of the caller, one frame a line.
    static QString CallStack();
    // Shows the alert for an exception; returns when the user continues.
    static void ShowExceptionAlert(const QString& name, const QString& reason, const QString& stack);
    // Ends the process for the alert's Quit; tests replace it.
    static std::function<void(int status)> sExit;
};
