#pragma once
// Pieces of the application's own commands: copy without line breaks, the
// support mail, the uncaught-exception message, and the event rewrites
// (Ctrl stands for Command, Meta for Control). Main thread only.

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class UserDefaults;

// Lines broken inside a paragraph joined by one space; paragraph breaks and
// breaks before indented lines stay. changed: whether a break was joined
// (when not, the caller keeps the ordinary copy).
QString TextWithoutLineBreaks(const QString& text, bool* changed);
// Six letters, consonant then vowel (Y a vowel), from six draws.
QString SupportCaseCode(const std::function<unsigned()>& draw);
// "mailto:" with subject and body fully percent-encoded.
QUrl SupportMailUrl(const QString& address, const QString& subject, const QString& body);
// The text of the uncaught-exception alert; its parts are taken as they
// stand (a "%d" in the reason stays).
QString ExceptionAlertMessage(const QString& name, const QString& reason, const QString& stack);

// Rewrites input events before they reach the views: Return or Enter with
// Ctrl or Meta arrives as a plain Return or Enter; a left click with Meta
// arrives as a plain click while "OpenDocumentsInTabsReverseOnControlKey"
// is on. Installed on the application.
class EventRewriter : public QObject {
public:
    explicit EventRewriter(UserDefaults& defaults, QObject* parent = nullptr);
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    UserDefaults& mDefaults;
};
