#pragma once
// The application's own commands: the about panel, the help pages and web
// addresses, the support mail, the search-pattern help window, copy without
// line breaks, the preferences window, and the enabling of these menu
// items; also the uncaught-exception message and the event rewrites (Ctrl
// stands for Command, Meta for Control). Main thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class MenuModel;
class QAction;
class QMenu;
class QTextBrowser;
class QWidget;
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

// The folder of the help pages: beside the programs of the build tree
// (<bin>/../Resources/help), else the installed one.
QString HelpFolder();
// The mail support asks for: subject "…support case #CODE", version and
// system lines; the address is the setting "Wimbrel support address".
QUrl SupportMessageUrl(const QString& address, const QString& caseCode);
// The release-notes address from its setting (one "%@" placeholder, filled
// with the product code, "Beta" added for a test version); empty when unset.
QUrl ReleaseNotesUrl(const QString& format, const QString& runningVersion);

// The application-wide menu commands that belong to no window. Made by the
// application controller; the commands are the menu model's actions (also
// those the edition removes from its menus).
class ApplicationCommands : public QObject {
    Q_OBJECT
public:
    ApplicationCommands(MenuModel& menus, UserDefaults& defaults, QObject* parent = nullptr);

    void AboutBox();
    void Help();
    void GoToWebSite();
    void ReleaseNotes();
    void SendMessageToSupport();
    void SearchPatternHelp();
    void CopyWithoutLineBreaks();
    void Preferences();
    void ClosePreferences();
    // Whether the menu item of that command is enabled.
    bool ValidateCommand(const QString& command) const;
    // The help window while it is open, else null.
    QWidget* SearchPatternHelpWindow() const { return mSearchPatternHelpWindow; }

private:
    void ValidateMenu(QMenu* menu) const;
    void OpenAddress(const QString& key) const;

    MenuModel& mMenus;
    UserDefaults& mDefaults;
    QPointer<QWidget> mSearchPatternHelpWindow;
    QTextBrowser* mSearchPatternHelpWebView = nullptr;
};

// The widget that answers Copy (the focused one, when it can copy), or null.
QWidget* CopyResponder();
// Whether Copy would do something there: a selection to copy.
bool CopyEnabled(QWidget* responder);
