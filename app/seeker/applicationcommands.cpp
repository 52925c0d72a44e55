/*
 * Carries out the application-wide menu commands and decides when their items are enabled. The
 * constructor connects the main menu's actions to the handlers by object name, and has
 * ValidateMenu run whenever a menu is about to open. The handlers build on the free functions
 * here, which make the addresses, the support mail and the joined text, and find the widget that
 * can copy. Web and support addresses come from the user defaults at each use, so a changed
 * setting takes effect at once. EventRewriter stands apart: it is an event filter that resends
 * certain clicks and key presses without their modifiers.
 */
#include "app/seeker/applicationcommands.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSysInfo>
#include <QTextBrowser>
#include <QTextEdit>
#include <QVBoxLayout>

#include <cstdlib>
#include <ctime>

#include "app/admin/preferences.h"
#include "app/admin/versionchecker.h"
#include "app/shell/menumodel.h"
#include "app/shell/modalscope.h"
#include "app/shell/searchcentercontroller.h"
#include "app/shell/systemutils.h"
#include "app/shell/userdefaults.h"
#include "app/widgets/formatters.h"
#include "client/wimbrelsearchadmin.h"

namespace {

// U+2029, the paragraph separator, is not among these, so the joining treats it as ordinary text.
bool IsBreak(QChar c)
{
    return c == u'\n' || c == u'\r' || c == QChar(0x85) || c == QChar(0x2028);
}

bool IsBlank(QChar c)
{
    return c == u'\t' || c == u' ' || c == QChar(0xA0);
}

QString Tr(const char* table, const char* text)
{
    return QCoreApplication::translate(table, text);
}

// Settings that hold the addresses of the web pages and of support.
constexpr char kWebSiteKey[] = "Wimbrel web site";
constexpr char kReleaseNotesKey[] = "Release Notes URL";
constexpr char kSupportAddressKey[] = "Wimbrel support address";

}  // namespace

// Works in two passes: the first cleans the line ends, the second joins. "one \r\ntwo\n\nthree"
// becomes "one\rtwo\n\nthree" and then "one two\n\nthree", with changed set. If nothing is joined
// the original text is returned, with its own line ends and trailing blanks.
QString TextWithoutLineBreaks(const QString& text, bool* changed)
{
    *changed = false;
    QString s = text;
    // A pair has to count as one break. Left as two, its second half would look like an empty line
    // and the break would be kept.
    s.replace("\r\n", "\r");
    // Blanks before each break go.
    QString trimmed;
    trimmed.reserve(s.size());
    for (QChar c : s) {
        if (IsBreak(c)) {
            // A line of blanks alone becomes empty here, so the second pass sees two breaks in a
            // row and keeps them as a paragraph break.
            while (!trimmed.isEmpty() && IsBlank(trimmed.back()))
                trimmed.chop(1);
        }
        trimmed.append(c);
    }
    s = trimmed;
    for (qsizetype i = 0; i < s.size(); ++i) {
        // A break at the very end has nothing after it to join and stays.
        if (!IsBreak(s[i]) || i + 1 == s.size())
            continue;
        if (IsBlank(s[i + 1]) || IsBreak(s[i + 1])) {
            // Steps over the whole run of breaks and blanks, so that the last break before a
            // paragraph's first word is not taken for a break inside a line.
            while (i + 1 < s.size() && (IsBlank(s[i + 1]) || IsBreak(s[i + 1])))
                ++i;
            continue;
        }
        s[i] = u' ';
        *changed = true;
    }
    return *changed ? s : text;
}

// Even positions take a consonant and odd ones a vowel, with the remainder choosing the letter.
// The draws 0, 1, 22, 3, 19, 5 give BEDOZY; 22 % 20 is 2, the D. The divisors 20 and 6 are the
// lengths of the two strings and must change with them.
QString SupportCaseCode(const std::function<unsigned()>& draw)
{
    static const char kConsonants[] = "BCDFGHJKLMNPQRSTVWXZ";
    static const char kVowels[] = "AEIOUY";
    QString code;
    for (int i = 0; i < 6; ++i)
        code += i % 2 == 0 ? QChar(kConsonants[draw() % 20]) : QChar(kVowels[draw() % 6]);
    return code;
}

// Encoding each part keeps a "&" or "?" in the subject or body from being read as a new field; "&"
// becomes %26 and a line feed %0A. The "@" of the address is left as it is.
QUrl SupportMailUrl(const QString& address, const QString& subject, const QString& body)
{
    const QByteArray encoded = "mailto:" + QUrl::toPercentEncoding(address, "@") +
                               "?subject=" + QUrl::toPercentEncoding(subject) +
                               "&body=" + QUrl::toPercentEncoding(body);
    // The text is already encoded, so it is parsed as such and its percent signs are not encoded a
    // second time.
    return QUrl::fromEncoded(encoded, QUrl::StrictMode);
}

QString ExceptionAlertMessage(const QString& name, const QString& reason, const QString& stack)
{
    return "Uncaught exception:" + name + "\n" + reason + "\n\n" + stack +
           "\n\nPlease report this bug (you can copy & paste the text).";
}

EventRewriter::EventRewriter(UserDefaults& defaults, QObject* parent) : QObject(parent), mDefaults(defaults) {}

// Sends the same widget a copy of the event without the modifier, and returns true so that the
// original goes no further. The copy passes through an application-wide filter again, but without
// the modifier it matches neither case and is delivered. Other modifiers stay: Ctrl+Shift+Return
// arrives as Shift+Return.
bool EventRewriter::eventFilter(QObject* watched, QEvent* event)
{
    constexpr Qt::KeyboardModifiers kCommandOrControl = Qt::ControlModifier | Qt::MetaModifier;
    if (event->type() == QEvent::MouseButtonPress) {
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (mouse->button() == Qt::LeftButton && (mouse->modifiers() & Qt::MetaModifier) &&
            mDefaults.GetBool("OpenDocumentsInTabsReverseOnControlKey")) {
            QMouseEvent plain(mouse->type(), mouse->position(), mouse->scenePosition(), mouse->globalPosition(),
                              mouse->button(), mouse->buttons(), mouse->modifiers() & ~Qt::MetaModifier,
                              mouse->pointingDevice());
            // The constructor takes no timestamp, so the time of the original click is carried
            // over by hand.
            plain.setTimestamp(mouse->timestamp());
            QApplication::sendEvent(watched, &plain);
            return true;
        }
    } else if (event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && (key->modifiers() & kCommandOrControl)) {
            QKeyEvent plain(key->type(), key->key(), key->modifiers() & ~kCommandOrControl, key->nativeScanCode(),
                            key->nativeVirtualKey(), key->nativeModifiers(), key->text(), key->isAutoRepeat(),
                            key->count());
            QApplication::sendEvent(watched, &plain);
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}

QString HelpFolder()
{
    const QString beside = QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../Resources/help");
    if (QFileInfo(beside).isDir())
        return beside;
    // Returned without a check that the folder exists; Help tests for the index page before
    // opening it.
    return QStringLiteral(WIMBREL_HELP_DIR);
}

// The subject is repeated as the first line of the body, and the empty line at the end leaves room
// for the user's own text. The architecture is the one the program was built for, which can differ
// from the machine's.
QUrl SupportMessageUrl(const QString& address, const QString& caseCode)
{
    const QString subject = Tr("Support", "Wimbrel Pro support case #") + caseCode;
    const QStringList languages = QLocale().uiLanguages();
    const QString versionLine =
        FillFormat(Tr("Support", "Wimbrel version: %@ - %@ - %@"),
                         {QString::fromLatin1(kApplicationVersion), QSysInfo::buildCpuArchitecture(),
                          languages.isEmpty() ? QStringLiteral("en") : languages.first()});
    const QString systemLine =
        FillFormat(Tr("Support", "System version: %@"),
                         {QString("%1.%2.%3")
                              .arg(GetSystemVersionMajor())
                              .arg(GetSystemVersionMinor())
                              .arg(GetSystemVersionBugFix())});
    const QString body = subject + "\n" + versionLine + "\n" + systemLine + "\n\n";
    return SupportMailUrl(address, subject, body);
}

QUrl ReleaseNotesUrl(const QString& format, const QString& runningVersion)
{
    if (format.isEmpty())
        return QUrl();
    // A small a, b or d anywhere in the version marks a test version: "5.0b2" gives WBAdminBeta,
    // "5.0" gives WBAdmin.
    const bool test = runningVersion.contains('b') || runningVersion.contains('a') || runningVersion.contains('d');
    return QUrl(FillFormat(format, {test ? QStringLiteral("WBAdminBeta") : QStringLiteral("WBAdmin")}),
                QUrl::StrictMode);
}

// Climbs from the focused widget through its parents and stops at the first whose meta-object
// lists copy(). Inherited slots count, so subclasses of the text widgets are found too. Null when
// nothing has the focus or no widget on the way can copy.
QWidget* CopyResponder()
{
    for (QWidget* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget())
        if (widget->metaObject()->indexOfMethod("copy()") >= 0)
            return widget;
    return nullptr;
}

bool CopyEnabled(QWidget* responder)
{
    if (!responder)
        return false;
    // Qt does not copy from a line edit that hides its text, so a selection in a password field
    // does not count.
    if (auto* line = qobject_cast<QLineEdit*>(responder))
        return line->hasSelectedText() && line->echoMode() == QLineEdit::Normal;
    if (auto* text = qobject_cast<QTextEdit*>(responder))
        return text->textCursor().hasSelection();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(responder))
        return plain->textCursor().hasSelection();
    // Some other widget with a copy() slot: its selection cannot be asked for here, so Copy is
    // taken as possible.
    return true;
}

ApplicationCommands::ApplicationCommands(MenuModel& menus, UserDefaults& defaults, QObject* parent)
    : QObject(parent), mMenus(menus), mDefaults(defaults)
{
    // The actions stay children of their menus when the edition removes
    // them: found by name, they still answer.
    auto on = [this](const char* command, void (ApplicationCommands::*handler)()) {
        // Actions are matched by object name, and one command may have several. The search runs
        // once, here, so actions and menus added to the main menu later are not connected.
        for (QAction* action : mMenus.MainMenu()->findChildren<QAction*>(command))
            connect(action, &QAction::triggered, this, handler);
    };
    on("about:", &ApplicationCommands::AboutBox);
    on("help:", &ApplicationCommands::Help);
    on("goToWebSite:", &ApplicationCommands::GoToWebSite);
    on("releaseNotes:", &ApplicationCommands::ReleaseNotes);
    on("sendMessageToSupport:", &ApplicationCommands::SendMessageToSupport);
    on("searchPatternHelp:", &ApplicationCommands::SearchPatternHelp);
    on("copyWithoutLineBreaks:", &ApplicationCommands::CopyWithoutLineBreaks);
    on("getPreferences:", &ApplicationCommands::Preferences);
    // Checking as a menu opens keeps its items in step with the present focus, selection and
    // settings, with no need to follow their changes.
    for (QMenu* menu : mMenus.MainMenu()->findChildren<QMenu*>())
        connect(menu, &QMenu::aboutToShow, this, [this, menu] { ValidateMenu(menu); });
}

void ApplicationCommands::AboutBox()
{
    QMessageBox box(QMessageBox::Information, Tr("SearchCenterController", "About %1").arg(QApplication::applicationName()),
                    QApplication::applicationName());
    box.setObjectName("AboutPanel");
    box.setInformativeText(Tr("SearchCenterController", "Version %1").arg(QString::fromLatin1(kApplicationVersion)));
    box.setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    // Declared after the box, so it ends before the box is destroyed; it spans the whole of exec,
    // which returns only when the panel is closed.
    ModalScope modal;
    box.exec();
}

// The argument is the address itself, already read from the settings. One that is empty, malformed
// or without a scheme, such as a bare host name, is dropped without a message. GoToWebSite's menu
// item is disabled by the same test.
void ApplicationCommands::OpenAddress(const QString& text) const
{
    const QUrl url(text, QUrl::StrictMode);
    if (!text.isEmpty() && url.isValid() && !url.scheme().isEmpty())
        OpenWithDefaultApplication(url);
}

void ApplicationCommands::Help()
{
    const QString index = HelpFolder() + "/index.html";
    if (QFileInfo(index).isFile())
        OpenWithDefaultApplication(QUrl::fromLocalFile(index));
}

void ApplicationCommands::GoToWebSite()
{
    OpenAddress(QString::fromStdString(mDefaults.GetString(kWebSiteKey)));
}

void ApplicationCommands::ReleaseNotes()
{
    const QUrl url = ReleaseNotesUrl(QString::fromStdString(mDefaults.GetString(kReleaseNotesKey)),
                                     QString::fromLatin1(kApplicationVersion));
    if (url.isValid() && !url.scheme().isEmpty())
        OpenWithDefaultApplication(url);
}

void ApplicationCommands::SendMessageToSupport()
{
    // ValidateCommand disables the item when this setting is empty; the test is repeated because
    // the action can be triggered without its menu having opened.
    const QString address = QString::fromStdString(mDefaults.GetString(kSupportAddressKey));
    if (address.isEmpty())
        return;
    std::srand(static_cast<unsigned>(std::time(nullptr)));
    const QString code = SupportCaseCode([] { return static_cast<unsigned>(std::rand()); });
    const QUrl url = SupportMessageUrl(address, code);
    if (url.isValid())
        OpenWithDefaultApplication(url);
}

void ApplicationCommands::SearchPatternHelp()
{
    // The pointer is a QPointer and turns null when the closed window is deleted, so a null here
    // means the window has to be built. An open window is just brought to the front.
    if (!mSearchPatternHelpWindow) {
        auto* window = new QWidget(nullptr, Qt::Window);
        window->setObjectName("SearchPatternHelp");
        window->setAttribute(Qt::WA_DeleteOnClose);
        window->setWindowTitle(Tr("SearchPatternHelp", "Search Patterns"));
        mSearchPatternHelpWebView = new QTextBrowser(window);
        mSearchPatternHelpWebView->setOpenExternalLinks(true);
        auto* layout = new QVBoxLayout(window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(mSearchPatternHelpWebView);
        mSearchPatternHelpWebView->setSource(QUrl::fromLocalFile(HelpFolder() + "/SearchPatternHelp.html"));
        window->resize(560, 620);
        // Needs the resize above, as the window's own centre is subtracted. On a 1440x900 area at
        // 0,0 the centres are (719,449) and (279,309), which puts the window at (440,140).
        if (QScreen* screen = QGuiApplication::primaryScreen())
            window->move(screen->availableGeometry().center() - window->rect().center());
        // Closed, it is forgotten: the next command builds it again.
        connect(window, &QObject::destroyed, this, [this] { mSearchPatternHelpWebView = nullptr; });
        mSearchPatternHelpWindow = window;
    }
    mSearchPatternHelpWindow->show();
    mSearchPatternHelpWindow->raise();
    mSearchPatternHelpWindow->activateWindow();
}

void ApplicationCommands::CopyWithoutLineBreaks()
{
    QWidget* responder = CopyResponder();
    if (!responder)
        return;
    // The call has to be direct: the lines below read what it puts on the clipboard. The slot is
    // called by name because the responder can be of any widget class.
    QMetaObject::invokeMethod(responder, "copy", Qt::DirectConnection);
    QClipboard* clipboard = QApplication::clipboard();
    const QMimeData* copied = clipboard->mimeData();
    if (!copied || !copied->hasText())
        return;
    bool changed = false;
    const QString text = TextWithoutLineBreaks(copied->text(), &changed);
    // Unchanged, the ordinary copy (rich text included) stays.
    if (changed)
        clipboard->setText(text);
}

// Within this class the plain name means this method, so the window's class is reached with a
// leading "::".
void ApplicationCommands::Preferences()
{
    ::Preferences* preferences = ::Preferences::UniquePreferences(::Preferences::ApplicationPaneClasses());
    preferences->show();
    preferences->raise();
    preferences->activateWindow();
}

void ApplicationCommands::ClosePreferences()
{
    if (::Preferences* preferences = ::Preferences::OpenedPreferences())
        preferences->close();
}

// Commands without a rule of their own are enabled. The tests for the addresses match those the
// handlers make, so an enabled item does have something to open.
bool ApplicationCommands::ValidateCommand(const QString& command) const
{
    if (command == QLatin1String("copyWithoutLineBreaks:"))
        return CopyEnabled(CopyResponder());
    if (command == QLatin1String("abortUpdateRunningIndices:")) {
        WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
        if (!center)
            return false;
        // Starts at zero, so if the call fills nothing in, status stays below 200 and the item is
        // disabled.
        WBIndexingProgress progress{};
        int32_t busy = 0;
        WBGetSyntheticIndexingProgress(center, &progress, &busy);
        return progress.status >= 200;
    }
    // The addresses are settings: without one the item has nothing to open.
    if (command == QLatin1String("goToWebSite:")) {
        const QString text = QString::fromStdString(mDefaults.GetString(kWebSiteKey));
        const QUrl url(text, QUrl::StrictMode);
        return !text.isEmpty() && url.isValid() && !url.scheme().isEmpty();
    }
    if (command == QLatin1String("releaseNotes:")) {
        const QString text = QString::fromStdString(mDefaults.GetString(kReleaseNotesKey));
        const QUrl url = ReleaseNotesUrl(text, QString::fromLatin1(kApplicationVersion));
        return !text.isEmpty() && url.isValid() && !url.scheme().isEmpty();
    }
    if (command == QLatin1String("sendMessageToSupport:"))
        return !mDefaults.GetString(kSupportAddressKey).empty();
    return true;
}

void ApplicationCommands::ValidateMenu(QMenu* menu) const
{
    // Only this object's items: the windows validate their own.
    static const char* const kValidated[] = {"copyWithoutLineBreaks:", "abortUpdateRunningIndices:",
                                             "getPreferences:",         "goToWebSite:",
                                             "releaseNotes:",           "sendMessageToSupport:"};
    // Covers the direct items of this menu only; a submenu is checked when it opens itself.
    // "getPreferences:" has no rule in ValidateCommand, so it is enabled each time.
    for (QAction* action : menu->actions())
        for (const char* command : kValidated)
            if (action->objectName() == QLatin1String(command))
                action->setEnabled(ValidateCommand(action->objectName()));
}
