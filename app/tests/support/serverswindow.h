#pragma once
// The administration tests over a real warden: the warden, Seeker's
// controller and the answers to its dialogs (ServersWindowTest); the rows
// of the servers-and-indexes window found by their names, and the waits for
// what the server "Test Starter" lists there.

#include <gtest/gtest.h>
#include <signal.h>

#include <QDeadlineTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/admin/settingscontroller.h"
#include "app/seeker/seekercontroller.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/sessionbus.h"
#include "client/wimbrelsearch.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/settings/startersettings.h"
#include "starter/tests/support/wardenprocess.h"

// Time for the servers to start on a loaded machine.
inline constexpr int kServerLimitMilliseconds = 120000;

// The window's row of that name; null while the window is not open or does
// not list it.
inline QTreeWidgetItem* Row(const QString& name)
{
    SettingsController* window = SettingsController::GetSettings(false);
    if (!window)
        return nullptr;
    for (QTreeWidgetItemIterator it(window->ItemsTable()); *it; ++it)
        if ((*it)->text(0) == name)
            return *it;
    return nullptr;
}

// The server or index a row stands for; null without the row.
inline WBSourceRef SourceOf(const QString& name)
{
    QTreeWidgetItem* row = Row(name);
    return row ? row->data(0, SettingsController::kSourceRole).value<void*>() : nullptr;
}

// A row's status column; empty without the row.
inline QString Status(const QString& name)
{
    QTreeWidgetItem* row = Row(name);
    return row ? row->text(1) : QString();
}

// Pumps events until done() holds, asking the server "Test Starter" for its
// list every second, as selecting the server in the window does: the warden
// can list an index before its launch has ended.
inline bool PumpAskingTheServer(const std::function<bool()>& done, int milliseconds = kServerLimitMilliseconds)
{
    QDeadlineTimer next(1000);
    return PumpUntil(
        [&] {
            if (done())
                return true;
            if (next.hasExpired()) {
                if (WBSourceRef server = SourceOf("Test Starter"))
                    WBUpdateSourceStatus(server);
                next.setRemainingTime(1000);
            }
            return false;
        },
        milliseconds);
}

// Waits until the row shows that status.
inline bool WaitForStatus(const QString& row, const QString& status, int milliseconds = kServerLimitMilliseconds)
{
    return PumpAskingTheServer([&] { return Row(row) && Status(row) == status; }, milliseconds);
}

// Waits until a row of that name is listed (a renamed source shows its new
// name once the server lists it).
inline bool WaitForRow(const QString& name, int milliseconds = kServerLimitMilliseconds)
{
    return PumpAskingTheServer([&] { return Row(name) != nullptr; }, milliseconds);
}

// The answers to the Connect panel (the address typed) and to the login
// dialog (the administrator "admin").
inline std::vector<ModalAnswerer::Step> SignInSteps(const QString& address, const QString& password = "admin-pw")
{
    return {Fill({{"mConnectAddressFld", address}}, "connectOK"),
            Fill({{"mLoginName", "admin"}, {"mLoginPassword", password}}, "loginOK")};
}

// A warden in a home of its own with a private session bus, and Seeker's
// controller; the fixture writes the warden's settings before StartWarden.
class ServersWindowTest : public ::testing::Test {
protected:
    // Seeker's controller, as the application makes it at its start.
    void LaunchSeeker()
    {
        mController = std::make_unique<SeekerController>();
        mController->ApplicationWillFinishLaunching();
    }
    // Starts the warden on a free port (mPort).
    void StartWarden()
    {
        mPort = mWarden.StartListening({});
        ASSERT_NE(mPort, 0) << mWarden.Errors();
        // Without the key the warden keeps for this user's clients, Seeker
        // meets it as another user's server: the user signs in.
        ASSERT_TRUE(WaitFor([&] { return LaunchFiles::Exists(RunningStarterKeyName(mPort)); }, kWardenStartLimit));
        LaunchFiles::Remove(RunningStarterKeyName(mPort));
    }
    // The warden's address by that host name.
    QString WardenAddress(const QString& host) const { return QString("%1:%2").arg(host).arg(mPort); }
    // Opens the Connect panel; the panel and the dialogs after it are
    // answered by these steps.
    void ConnectServer(std::vector<ModalAnswerer::Step> answers)
    {
        mAnswers = std::make_unique<ModalAnswerer>(std::move(answers));
        mController->ConnectServer();
    }
    // Kills the cullers still running on these index folders.
    static void KillCullers(const std::vector<std::string>& indexPaths)
    {
        for (const std::string& path : indexPaths)
            KillIndexerOf(path);
    }
    // The folders of the indexes "Docs" and "Notes" (twoindexwarden.h).
    std::vector<std::string> TwoIndexPaths() const
    {
        return {mHome.Root() / "Docs.wbindex", mHome.Root() / "Notes.wbindex"};
    }

    WardenHome mHome;
    PrivateSessionBus mBus{mHome.Root().Path()};
    WardenProcess mWarden{mHome};
    unsigned short mPort = 0;
    std::unique_ptr<SeekerController> mController;
    std::unique_ptr<ModalAnswerer> mAnswers;
};
