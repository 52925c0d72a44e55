#pragma once
// The login dialog and the connect-to-server panel, and the parsing of a
// typed server address. Widgets carry the object names the controller and
// the tests look them up by.

#include <QDialog>
#include <QString>

class QCheckBox;
class QLabel;
class QLineEdit;

// The default port of a starter.
inline constexpr int kDefaultServerPort = 50000;

// A typed server address: "host", "host:port", "[v6]:port", "[v6]" or a
// bare IPv6 address. A missing or zero port gives the default port. False
// (port refused) when the port is above 65535.
struct ServerAddress {
    QString host;
    int port = kDefaultServerPort;
};
bool ParseServerAddress(const QString& text, ServerAddress& address);

class LoginDialog : public QDialog {
    Q_OBJECT
public:
    explicit LoginDialog(QWidget* parent = nullptr);

    // Fills the dialog for one source. subject: "to the server “X”"...
    // guestOnly: the source allows only an anonymous login (no name field);
    // certificateState: what the client knows of the server's certificate
    // (WBSourceInfos.certificateState); passwordStore: the state of the
    // password store (WBPasswordStoreState). Without a store, or after it
    // refused one, nothing is remembered and the dialog says so.
    void Setup(const QString& subject, bool guestOnly, bool encrypted, int certificateState, int passwordStore);
    // The store's state as it is now (the dialog follows it while open);
    // timeLimit: its time limit in milliseconds.
    void SetPasswordStore(int passwordStore, int timeLimit);
    // Why the remembered login's password did not come from the store
    // (WBGetSourceStoredPasswordProblem; 0: it is not asked for that).
    void SetStoredPasswordProblem(int problem, int passwordStore, int timeLimit);
    QString UserName() const;
    QString Password() const;
    bool Remember() const;
    // Empties the password field.
    void ClearPassword();

private:
    // Sets the smallest size to one that holds every text whole, and grows
    // the dialog to it.
    void FitToTexts();

    QString mTitleFormat;
    bool mGuestOnly = false;
    bool mCanRemember = false;
    QLabel* mTitle;
    QLabel* mGuest;
    QLineEdit* mName;
    QLineEdit* mPassword;
    QCheckBox* mRemember;
    QLabel* mRememberNote;
    QLabel* mStoreProblem;
    int mPasswordStore = -1;
    int mTimeLimit = 0;
    QLabel* mSecureConnection;
    QLabel* mSecureTrusted;
};

class ConnectDialog : public QDialog {
    Q_OBJECT
public:
    explicit ConnectDialog(QWidget* parent = nullptr);
    QString Address() const;

private:
    QLineEdit* mAddress;
};
