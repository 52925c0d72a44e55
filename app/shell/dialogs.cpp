/*
 * Builds the login and connect dialogs and splits a typed server address into host and port.
 * LoginDialog makes its widgets once; Setup then fills them for one source, and SetPasswordStore
 * and SetStoredPasswordProblem replace single notes while it is open. Whatever changes a text has
 * the dialog fitted to it afterwards. The password store's state also decides whether a password
 * may be remembered, which Remember takes into account. Typed text is returned unchecked by the
 * getters, and parsing an address is a separate call.
 */
#include "app/shell/dialogs.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

#include "client/wimbrelsearch.h"

namespace {

// Room a window manager's title bar takes beside the title (icon, buttons);
// characters of a typical host name and port.
constexpr int kTitleBarRoom = 120;
constexpr int kAddressChars = 32;
// Characters of a line of the login dialog's notes at its smallest width.
constexpr int kLoginNoteChars = 48;

// Leading decimal digits (0 when none); -1 when the number passes 65535.
int ReadPort(const QString& text)
{
    // The limit is tested after each digit, so value never passes 655359 and a long run of digits
    // cannot overflow. "8080x" gives 8080, "x" gives 0 and "65536" gives -1.
    long long value = 0;
    for (QChar c : text) {
        if (c < '0' || c > '9')
            break;
        value = value * 10 + (c.unicode() - '0');
        if (value > 65535)
            return -1;
    }
    return static_cast<int>(value);
}

}  // namespace

// When the port is refused, host has already been written while port keeps its earlier value.
bool ParseServerAddress(const QString& text, ServerAddress& address)
{
    // Brackets are looked at first, then the number of colons. "[::1]:8080" gives host "::1" and
    // port 8080; "box:8080" has one colon and is split there; "fe80::1" has several and no
    // brackets, so all of it is the host.
    const qsizetype firstColon = text.indexOf(':');
    const qsizetype lastColon = text.lastIndexOf(':');
    const qsizetype open = text.indexOf('[');
    const qsizetype close = text.indexOf(']');
    int number = 0;
    if (open >= 0 && close >= 0 && open < close) {
        address.host = text.mid(open + 1, close - open - 1);
        // In "[::1]" the last colon stands inside the brackets, so it starts no port and number
        // stays 0.
        if (lastColon > close)
            number = ReadPort(text.mid(lastColon + 1));
    } else if (firstColon < 0) {
        address.host = text;
    } else if (firstColon == lastColon) {
        address.host = text.left(firstColon);
        number = ReadPort(text.mid(firstColon + 1));
    } else {
        address.host = text;
    }
    if (number < 0)
        return false;
    // "box", "box:" and "box:0" all arrive here with 0 and get the default port.
    address.port = number == 0 ? kDefaultServerPort : number;
    return true;
}

LoginDialog::LoginDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName("mLoginWnd");
    setWindowTitle(tr("Log In"));
    // Kept apart from the label with its %1 still in it, so that each Setup can put in another
    // subject.
    mTitleFormat = tr("Enter your name and password to connect %1.");
    mTitle = new QLabel(this);
    mTitle->setObjectName("mLoginTitle");
    mTitle->setWordWrap(true);
    mGuest = new QLabel(tr("Guest"), this);
    mGuest->setObjectName("mLoginGuest");
    mName = new QLineEdit(this);
    mName->setObjectName("mLoginName");
    mPassword = new QLineEdit(this);
    mPassword->setObjectName("mLoginPassword");
    mPassword->setEchoMode(QLineEdit::Password);
    mRemember = new QCheckBox(tr("Remember this password"), this);
    mRemember->setObjectName("mLoginRemember");
    mRememberNote = new QLabel(this);
    mRememberNote->setObjectName("mLoginRememberNote");
    mRememberNote->setWordWrap(true);
    mStoreProblem = new QLabel(this);
    mStoreProblem->setObjectName("mLoginStoreProblem");
    mStoreProblem->setWordWrap(true);
    // Hidden until there is a problem to tell: a hidden widget takes no room in the layout.
    mStoreProblem->setVisible(false);
    mSecureConnection = new QLabel(this);
    mSecureConnection->setObjectName("mSecureConnectionFld");
    mSecureTrusted = new QLabel(this);
    mSecureTrusted->setObjectName("mSecureTrustedFld");

    auto* form = new QFormLayout;
    form->addRow(tr("Name:"), mName);
    // The name and guest rows are both in the form; Setup shows one of them.
    form->addRow(QString(), mGuest);
    form->addRow(tr("Password:"), mPassword);
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(tr("Connect"), QDialogButtonBox::AcceptRole);
    ok->setObjectName("loginOK");
    // Return in a field presses the default button.
    ok->setDefault(true);
    QPushButton* cancel = buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName("loginCancel");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(mTitle);
    layout->addWidget(mStoreProblem);
    layout->addLayout(form);
    layout->addWidget(mRemember);
    layout->addWidget(mRememberNote);
    layout->addWidget(mSecureConnection);
    layout->addWidget(mSecureTrusted);
    // Room the dialog gets beyond what its texts need goes above the buttons.
    layout->addStretch();
    layout->addWidget(buttons);
    // Needs the layout and the window title, so it comes last.
    FitToTexts();
}

void LoginDialog::FitToTexts()
{
    // Qt's smallest size of a window leaves out the height wrapped texts
    // need: the dialog's is taken at its smallest width, where they need
    // most, and the dialog grows when a text grows while it is open.
    QLayout* box = layout();
    // The layout caches its sizes; without this the measurements below could still be those of the
    // earlier texts.
    box->invalidate();
    box->activate();
    // The widest of three needs wins. With characters 7 pixels wide on average the notes ask for
    // 48 * 7 = 336; a title of 40 pixels asks for 40 + 120 = 160, so 336 holds unless the widgets
    // need more. Without the notes' share, wrapped labels could shrink to a narrow column.
    const int width = std::max({box->totalMinimumSize().width(),
                                fontMetrics().horizontalAdvance(windowTitle()) + kTitleBarRoom,
                                fontMetrics().averageCharWidth() * kLoginNoteChars});
    auto heightAt = [box](int at) {
        return box->hasHeightForWidth() ? box->totalHeightForWidth(at) : box->totalMinimumSize().height();
    };
    setMinimumSize(width, heightAt(width));
    // The dialog grows but does not shrink here, so a size the user has chosen is kept where it
    // suffices. With a minimum of 336 by 300, a dialog of 500 by 280 ends at 500 by 300, or higher
    // if its texts need more at width 500.
    const QSize now = size().expandedTo(minimumSize());
    const int needed = std::max(now.height(), heightAt(now.width()));
    if (now != size() || needed > height())
        resize(now.width(), needed);
}

void LoginDialog::Setup(const QString& subject, bool guestOnly, bool encrypted, int certificateState,
                        int passwordStore)
{
    // Remembered for UserName, which must not return a name for a guest.
    mGuestOnly = guestOnly;
    mTitle->setText(mTitleFormat.arg(subject));
    mName->setVisible(!guestOnly);
    mGuest->setVisible(guestOnly);
    // Hiding the field alone would leave its "Name:" label standing; the row takes both.
    if (auto* form = findChild<QFormLayout*>()) {
        form->setRowVisible(mName, !guestOnly);
        form->setRowVisible(mGuest, guestOnly);
    }
    mSecureConnection->setText(encrypted ? tr("Secure encrypted connection") : tr("Clear text connection"));
    // What is known of the server's certificate; on a clear link, that the
    // password goes unprotected.
    QString certificate;
    if (!encrypted) {
        certificate = tr("Your password will be sent without encryption.");
    } else {
        switch (certificateState) {
        case kWBCertificateStateVerified: certificate = tr("The server’s certificate was verified"); break;
        case kWBCertificateStateFirstUse:
            certificate = tr("First connection to this server: its certificate is remembered");
            break;
        case kWBCertificateStateNotRemembered:
            certificate = tr("Its certificate could not be remembered: the file of known servers could not be "
                             "read or written");
            break;
        case kWBCertificateStateSame: certificate = tr("Same certificate as before"); break;
        case kWBCertificateStateChanged: certificate = tr("Certificate changed"); break;
        // Any other state leaves the line empty.
        default: break;
        }
    }
    mSecureTrusted->setText(certificate);

    // A tick made for an earlier source does not carry over. The name and password fields are not
    // touched here; ClearPassword empties the latter.
    mRemember->setChecked(false);
    // Makes the next call differ from the stored state, so that it gets past its early return even
    // when this source finds the store as the last one did.
    mPasswordStore = -1;
    SetPasswordStore(passwordStore, 0);
    SetStoredPasswordProblem(0, passwordStore, 0);
    FitToTexts();
}

void LoginDialog::SetPasswordStore(int passwordStore, int timeLimit)
{
    // The same state told again leaves texts and size alone. The time limit counts as well,
    // because a note quotes it.
    if (passwordStore == mPasswordStore && timeLimit == mTimeLimit)
        return;
    mPasswordStore = passwordStore;
    mTimeLimit = timeLimit;
    // Only a password store remembers a password: without one, or when it
    // refused or did not answer in this run, nothing is remembered; nor is
    // it offered before the store has said that it is there.
    mCanRemember = passwordStore == kWBPasswordStorePresent || passwordStore == kWBPasswordStoreLocked;
    mRemember->setVisible(mCanRemember);
    QString note;
    // The present state is the one that leaves the note empty; a state not named in this chain
    // falls to its last branch. Milliseconds are rounded up to whole seconds: 2500 gives 3499 /
    // 1000 = 3.
    if (passwordStore == kWBPasswordStoreLocked)
        note = tr("The password store is locked: to remember this password, it will ask you to unlock it.");
    else if (passwordStore == kWBPasswordStoreRefused)
        note = tr("The password store refused to keep passwords: this password will not be remembered.");
    else if (passwordStore == kWBPasswordStoreSilent)
        note = tr("The password store did not answer within %1 seconds: this password will not be remembered.")
                   .arg(std::max(1, (timeLimit + 999) / 1000));
    else if (passwordStore == kWBPasswordStoreAsking)
        note = tr("Asking the password store whether it can keep this password…");
    else if (passwordStore == kWBPasswordStoreAbsent)
        note = tr("No password store answers on this desktop: this password will not be remembered.");

    else if (passwordStore != kWBPasswordStorePresent)
        note = tr("No password store has answered yet: without one, this password will not be remembered.");
    mRememberNote->setText(note);
    // An empty label would still take its spacing in the layout.
    mRememberNote->setVisible(!note.isEmpty());
    FitToTexts();
}

void LoginDialog::SetStoredPasswordProblem(int problem, int passwordStore, int timeLimit)
{
    QString text;
    switch (problem) {
    case kWBStoredPasswordNone:
        // The store's state matters for this problem alone: with no store, the text must not say
        // that one was searched.
        text = passwordStore == kWBPasswordStoreAbsent
                   ? tr("No password store answers on this desktop to give the remembered password: enter the "
                        "password.")
                   : tr("The password store holds no password for this login: enter the password.");
        break;
    case kWBStoredPasswordLocked:
        text = tr("The password store is locked and could not be opened: enter the password.");
        break;
    case kWBStoredPasswordCancelled:
        text = tr("The password store’s prompt was cancelled: enter the password.");
        break;
    case kWBStoredPasswordNoAnswer:
        // Rounded up as in SetPasswordStore and at least 1: a limit of 0 gives 999 / 1000 = 0,
        // shown as 1.
        text = tr("The password store did not answer within %1 seconds: enter the password.")
                   .arg(std::max(1, (timeLimit + 999) / 1000));
        break;
    case kWBStoredPasswordFailed:
        text = tr("The password store could not give the remembered password: enter the password.");
        break;
    // Any other value leaves the text empty, which hides the label below.
    default: break;
    }
    mStoreProblem->setText(text);
    mStoreProblem->setVisible(!text.isEmpty());
    FitToTexts();
}

QString LoginDialog::UserName() const
{
    // The hidden name field may still hold text from an earlier source, so a guest login does not
    // read it.
    return mGuestOnly ? QString() : mName->text();
}

QString LoginDialog::Password() const
{
    return mPassword->text();
}

bool LoginDialog::Remember() const
{
    // Hiding the box does not untick it: a tick made before the store refused must not count.
    return mCanRemember && mRemember->isChecked();
}

void LoginDialog::ClearPassword()
{
    mPassword->clear();
}

ConnectDialog::ConnectDialog(QWidget* parent) : QDialog(parent)
{
    setObjectName("mConnectWnd");
    setWindowTitle(tr("Connect to Server"));
    mAddress = new QLineEdit(this);
    mAddress->setObjectName("mConnectAddressFld");
    mAddress->setPlaceholderText(tr("host or host:port"));
    auto* buttons = new QDialogButtonBox(this);
    QPushButton* ok = buttons->addButton(tr("Connect"), QDialogButtonBox::AcceptRole);
    ok->setObjectName("connectOK");
    ok->setDefault(true);
    buttons->addButton(tr("Cancel"), QDialogButtonBox::RejectRole)->setObjectName("connectCancel");
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(tr("Server Address:"), this));
    layout->addWidget(mAddress);
    layout->addWidget(buttons);
    // Room for a host name and port, and for the whole title in the title bar.
    mAddress->setMinimumWidth(mAddress->fontMetrics().averageCharWidth() * kAddressChars);
    setMinimumWidth(fontMetrics().horizontalAdvance(windowTitle()) + kTitleBarRoom);
}

// The text as typed, neither trimmed nor parsed.
QString ConnectDialog::Address() const
{
    return mAddress->text();
}
