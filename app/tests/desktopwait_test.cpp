// The servers-and-indexes window when events come in an unlucky order, in a
// real X server, over a scripted starter and a scripted index server.
// An administration answer whose request is lost with its connection (the
// server ends it on that request): the connection ends and the next one is
// logged in while only the client library runs (as in one of its timed
// waits), so that no look of the window falls between the two; the
// locations editor and the server's settings are asked again on the new
// connection, where before they were waited for forever; so are the index's
// logs and the status Update Index follows, which before were not asked
// again (the end of the connection also seen by the window for them), and
// Update Index's update itself, which before was dropped, as were the index
// pane's Update (sent again once, the pane there or not) and Update All's
// (sent by the client library's queue), and one that queue had not sent yet
// (waiting for its turn behind another index's); a follow-up whose index stays away
// waits for its login without looking for it each second. An index its
// starter lists stopped before the end of its connection has come: Start
// launches it, where before the click did nothing. Screenshots go to
// <build>/screenshots/desktop-wait-*.png.
// test-labels: desktop

#include <gtest/gtest.h>

#include <QDialog>
#include <QEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "app/admin/indexedlocations.h"
#include "app/admin/indexupdatecommands.h"
#include "app/admin/resentupdate.h"
#include "app/admin/settingpanecollection.h"
#include "app/admin/settingpaneserver.h"
#include "app/admin/settingscontroller.h"
#include "app/shell/searchcentercontroller.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/serverswindow.h"
#include "app/tests/support/xdesktop.h"
#include "client/tests/support/scriptedserver.h"
#include "client/wimbrelsearch.h"
#include "client/wimbrelsearchadmin.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/settings/preferences.h"
#include "foundation/settings/startersettings.h"
#include "indexer/wimbrelprotocol.h"
#include "starter/starterprotocol.h"

namespace SP = StarterProtocol;
namespace WP = WimbrelProtocol;

namespace {

constexpr int kStarterID = 0x120000;
constexpr int kIndexID = kStarterID | 1;
constexpr int kSecondIndexID = kStarterID | 2;
constexpr char kStarterName[] = "Scripted Lab";

constexpr char kIndexSettings[] =
    "<IndexSettings><IndexedLocations><Location><Path>/srv/docs</Path><Name>Documents</Name>"
    "<WBDefID>def-docs</WBDefID></Location><Location><Path>/srv/custom</Path></Location></IndexedLocations>"
    "<Update><Every><Enabled>false</Enabled><Day>-1</Day><Hour>0</Hour><Minute>0</Minute></Every></Update>"
    "</IndexSettings>";

// Holds a request's handler until the test opens it.
class Gate {
public:
    void Open() { mOpen = true; }
    void Wait() const
    {
        while (!mOpen)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::atomic<bool> mOpen{false};
};

// A request a scripted server ends its first connections on, unanswered
// (or answered right before the end): the request of that name and number
// (1 for the first) on each of the first `connections` connections, counted
// from the first request named after when there is one.
struct LostRequest {
    std::string name;
    int number = 0;
    std::string after;
    int connections = 1;
    bool answeredFirst = false;
    // Held, then answered on a connection that goes on.
    bool kept = false;
    // Reached once the request came; the connection ends when it opens.
    std::atomic<bool> reached{false};
    Gate gate;
    std::atomic<int> counted{0};  // the connection the counts are of
    std::atomic<int> seen{0};
    std::atomic<bool> afterSeen{false};

    // Whether this request is the one to lose (then lost: the connection
    // ends); answer sends its answer.
    bool Lose(ScriptedSession& session, const std::string& request, const std::function<void()>& answer = {})
    {
        if (session.Number() > connections)
            return false;
        if (counted.exchange(session.Number()) != session.Number()) {
            seen = 0;
            afterSeen = false;
        }
        if (request == after)
            afterSeen = true;
        if (request != name || (!after.empty() && !afterSeen) || ++seen != number)
            return false;
        reached = true;
        gate.Wait();
        if ((answeredFirst || kept) && answer)
            answer();
        if (!kept)
            session.Close();
        return true;
    }
};

// An answer of success to the command of that tag, in the names of one
// protocol; *result receives its Result element.
template <typename Names>
mxml_node_t* AdminResult(const char* root, int tag, mxml_node_t** result)
{
    mxml_node_t* document = mxmlNewElement(MXML_NO_PARENT, root);
    *result = XMLHelper::AddElement(document, Names::result);
    XMLHelper::AddInt(*result, Names::resultTag, tag);
    XMLHelper::AddBool(*result, Names::resultSuccess, true);
    return document;
}

struct StarterNames {
    static constexpr const char* result = SP::result;
    static constexpr const char* resultTag = SP::resultTag;
    static constexpr const char* resultSuccess = SP::resultSuccess;
};
struct IndexNames {
    static constexpr const char* result = WP::result;
    static constexpr const char* resultTag = WP::resultTag;
    static constexpr const char* resultSuccess = WP::resultSuccess;
};

// What the starter lists of an index; a launch lists "Docs" running on
// launchedPort.
struct ListedIndex {
    std::atomic<unsigned short> port{0};
    std::atomic<bool> running{true};
    std::atomic<unsigned short> launchedPort{0};
    std::atomic<int> launches{0};
    // The logs asked of the starter and answered, in order.
    std::atomic<int> logAnswers{0};
};

// The tail of the indexer's log in the starter's answer of that number.
std::string IndexerLogTail(int answer)
{
    return "indexer log, answer " + std::to_string(answer) + "\n";
}

// The starter of the index "Docs", and of "Notes" when second has a port.
ScriptedServer::Handler Starter(ListedIndex& index, LostRequest& lost, ListedIndex& second)
{
    return [&index, &lost, &second](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        if (lost.Lose(session, name))
            return;
        if (name == SP::getPublicInfos) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::getPublicInfosResult);
            XMLHelper::AddInt(root, SP::starterID, kStarterID);
            XMLHelper::AddInt(root, SP::productType, SP::starterProductType);
            XMLHelper::AddString(root, SP::name, std::string(kStarterName));
            XMLHelper::AddString(root, SP::softwareVersion, std::string("9.1"));
            XMLHelper::AddString(root, SP::softwareBuildNumber, std::string("77"));
            XMLHelper::AddInt(root, SP::loginType, SP::loginTypeUsers);
            XMLHelper::AddString(root, SP::challengeKey, std::string("StarterKey"));
            session.Send(root);
        } else if (name == SP::login) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::loginResult);
            XMLHelper::AddBool(root, SP::logged, true);
            XMLHelper::AddBool(root, SP::admin, true);
            XMLHelper::AddInt(root, SP::error, 0);
            session.Send(root);
        } else if (name == SP::getSources) {
            mxml_node_t* root = mxmlNewElement(MXML_NO_PARENT, SP::getSourcesResult);
            mxml_node_t* source = mxmlNewElement(root, SP::source);
            XMLHelper::AddInt(source, SP::sourceKind, 1);
            XMLHelper::AddInt(source, SP::sourceID, kIndexID);
            XMLHelper::AddString(source, SP::sourceName, std::string("Docs"));
            XMLHelper::AddInt(source, SP::sourcePort, index.running ? index.port.load() : 0);
            XMLHelper::AddBool(source, SP::sourceRunning, index.running);
            if (second.port != 0) {
                source = mxmlNewElement(root, SP::source);
                XMLHelper::AddInt(source, SP::sourceKind, 1);
                XMLHelper::AddInt(source, SP::sourceID, kSecondIndexID);
                XMLHelper::AddString(source, SP::sourceName, std::string("Notes"));
                XMLHelper::AddInt(source, SP::sourcePort, second.running ? second.port.load() : 0);
                XMLHelper::AddBool(source, SP::sourceRunning, second.running);
            }
            session.Send(root);
        } else if (name == SP::launchSources) {
            ++index.launches;
            index.port = index.launchedPort.load();
            index.running = true;
            int tag = 0;
            XMLHelper::GetInt(request, SP::commandTag, tag);
            mxml_node_t* result = nullptr;
            mxml_node_t* root = AdminResult<StarterNames>(SP::starterAdminResult, tag, &result);
            XMLHelper::AddInt(XMLHelper::AddElement(result, SP::resultLaunchSources), SP::error, 0);
            session.Send(root);
        } else if (name == SP::getStarterSettings) {
            int tag = 0;
            XMLHelper::GetInt(XMLHelper::GetElement(request, SP::getStarterSettings), SP::commandTag, tag);
            StarterSettings settings;
            settings.mName = kStarterName;
            settings.mStarterID = kStarterID;
            StarterSettings::Source docs;
            docs.mID = kIndexID;
            docs.mName = "Docs";
            docs.mPath = "/srv/Docs.wbindex";
            settings.mSources = {docs};
            if (second.port != 0) {
                StarterSettings::Source notes;
                notes.mID = kSecondIndexID;
                notes.mName = "Notes";
                notes.mPath = "/srv/Notes.wbindex";
                settings.mSources.push_back(notes);
            }
            mxml_node_t* tree = nullptr;
            mxml_node_t* result = nullptr;
            mxml_node_t* root = AdminResult<StarterNames>(SP::starterAdminResult, tag, &result);
            if (settings.WriteStarterSettingsToXML(true, &tree) && tree)
                mxmlAdd(result, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, tree);
            session.Send(root);
        } else if (name == SP::getIndexLogs) {
            int tag = 0;
            XMLHelper::GetInt(request, SP::commandTag, tag);
            const std::string tail = IndexerLogTail(++index.logAnswers);
            mxml_node_t* result = nullptr;
            mxml_node_t* root = AdminResult<StarterNames>(SP::starterAdminResult, tag, &result);
            XMLHelper::AddString(result, SP::resultIndexerLogPath, std::string("/srv/Docs.wbindex/Indexer.log"), true);
            XMLHelper::AddInt(result, SP::resultIndexerLogSize, static_cast<int>(tail.size()));
            XMLHelper::AddString(result, SP::resultIndexerLogTail, tail, true);
            XMLHelper::AddString(result, SP::resultCrawlerLogPath, std::string("/srv/Docs.wbindex/Crawler.log"), true);
            XMLHelper::AddInt(result, SP::resultCrawlerLogSize, 0);
            XMLHelper::AddString(result, SP::resultCrawlerLogTail, std::string(), true);
            session.Send(root);
        } else {
            // Any other command (the settings saved as a pane is left) succeeds.
            int tag = 0;
            XMLHelper::GetInt(request, SP::commandTag, tag);
            mxml_node_t* result = nullptr;
            session.Send(AdminResult<StarterNames>(SP::starterAdminResult, tag, &result));
        }
    };
}

// The index server: idle, with the settings above.
ScriptedServer::Handler Index(LostRequest& lost)
{
    return [&lost](ScriptedSession& session, mxml_node_t* request) {
        const std::string name = RequestName(request);
        auto answer = [&] {
            int tag = 0;
            XMLHelper::GetInt(XMLHelper::GetElement(request, name.c_str()), WP::commandTag, tag);
            mxml_node_t* result = nullptr;
            mxml_node_t* root = AdminResult<IndexNames>(WP::wimbrelAdminResult, tag, &result);
            if (name == WP::getIndexStatus) {
                mxml_node_t* status = XMLHelper::AddElement(result, WP::resultIndexStatus);
                XMLHelper::AddInt(status, WP::resultStatus, 100);
                XMLHelper::AddInt(status, WP::resultDocumentCount, 3);
            } else if (name == WP::getSettings) {
                mxml_node_t* document = XMLHelper::LoadFromString(kIndexSettings);
                mxmlAdd(result, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, XMLHelper::ExtractRoot(document));
            }
            session.Send(root);
        };
        if (lost.Lose(session, name, answer))
            return;
        if (name == WP::getIndexInfo) {
            session.Send(IndexInfoReply("IndexKey"));
            return;
        }
        if (name == WP::login) {
            session.Send(IndexLoginReply(true, true, 0));
            return;
        }
        answer();
    };
}

// The state of a source, read through the library.
WBSourceInfos InfosOf(WBSourceRef source)
{
    WBSourceInfos infos{};
    if (source)
        WBGetSourceInfos(source, &infos);
    return infos;
}

}  // namespace

class DesktopWait : public ServersWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(TestDesktop().Ready());
        ASSERT_TRUE(mBus.Running());
    }
    // Seeker connected to the starter (the request to lose chosen), and its
    // window showing the starter and the index.
    void Start()
    {
        mListed.port = mIndexServer->Port();
        // A test that fails waits long enough for the starter's idle
        // connection to end.
        mAnswers = std::make_unique<ModalAnswerer>(std::vector<ModalAnswerer::Step>{});
        mAnswers->AlsoAnswer([](const ModalSeen& seen) { return seen.text.contains("has disconnected"); },
                             Press("OK"));
        LaunchSeeker();
        mStarter = WBAddSource(SearchCenterController::SearchCenterRef(), "127.0.0.1", mStarterServer.Port(), true,
                               false, true);
        ASSERT_NE(mStarter, nullptr);
        WBSetSourceLogin(mStarter, "admin", "admin-pw", false);
        WBAllowClearTextLogin(mStarter, true);  // the scripted servers speak clear text
        WBConnectSource(mStarter, true, false);
        mWindow = SettingsController::GetSettings(true);
        ASSERT_NE(mWindow, nullptr);
        ASSERT_TRUE(ShowFramed(mWindow, QSize(1000, 640)));
        ASSERT_TRUE(PumpUntil([&] { return Row(kStarterName) && Row("Docs"); }, kServerLimitMilliseconds))
            << "the starter and its index listed";
    }
    // The starter selected until its settings are in, then the index: its
    // pane once `ready` holds of it (nullptr after the limit).
    SettingPaneCollection* OpenIndexPane(const std::function<bool(SettingPaneCollection*)>& ready)
    {
        mWindow->ItemsTable()->setCurrentItem(Row(kStarterName));
        if (!PumpUntil([&] { return mWindow->SelectedServerSettingsReceived(); }, kServerLimitMilliseconds))
            return nullptr;
        mWindow->ItemsTable()->setCurrentItem(Row("Docs"));
        SettingPaneCollection* pane = nullptr;
        const bool opened = PumpUntil(
            [&] {
                pane = qobject_cast<SettingPaneCollection*>(mWindow->CurrentPane());
                return pane && ready(pane);
            },
            kServerLimitMilliseconds);
        return opened ? pane : nullptr;
    }
    void TearDown() override
    {
        // Handlers still held let their servers end.
        mLostStarterRequest.gate.Open();
        mLostIndexRequest.gate.Open();
        mLostSecondIndexRequest.gate.Open();
        mController.reset();
    }
    // The connection of source ends on the request held; connected again,
    // it is logged in anew: all while only the client library runs, so that
    // the window looks at neither state.
    void LoseAndReconnectUnseen(WBSourceRef source, LostRequest& lost)
    {
        WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
        auto libraryUntil = [&](const std::function<bool()>& done) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerLimitMilliseconds);
            while (!done() && std::chrono::steady_clock::now() < deadline) {
                WBIdle(center);
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return done();
        };
        lost.gate.Open();
        ASSERT_TRUE(libraryUntil([&] { return InfosOf(source).connectionState == 0; })) << "the connection ended";
        WBConnectSource(source, true, false);
        ASSERT_TRUE(libraryUntil([&] {
            const WBSourceInfos infos = InfosOf(source);
            return infos.connectionState == 2 && (infos.server || infos.collection);
        })) << "logged in again";
    }

    LostRequest mLostStarterRequest;
    LostRequest mLostIndexRequest;
    std::unique_ptr<ScriptedServer> mIndexServer =
        std::make_unique<ScriptedServer>(ScriptedServer::IndexServer(Index(mLostIndexRequest)));
    // The index launched again, on a port of its own.
    std::unique_ptr<ScriptedServer> mRelaunchedIndexServer;
    ListedIndex mListed;
    // "Notes", listed by the starter once mListedSecond has its port.
    LostRequest mLostSecondIndexRequest;
    ScriptedServer mSecondIndexServer{ScriptedServer::IndexServer(Index(mLostSecondIndexRequest))};
    ListedIndex mListedSecond;
    ScriptedServer mStarterServer{ScriptedServer::Starter(Starter(mListed, mLostStarterRequest, mListedSecond))};
    WBSourceRef mStarter = nullptr;
    SettingsController* mWindow = nullptr;
};

// The index's settings asked by the pane, or asked again by its locations
// editor once the pane has them.
struct LostSettings {
    const char* who;
    int number;  // of the settings requests on the first connection
};

class DesktopWaitSettings : public DesktopWait, public ::testing::WithParamInterface<LostSettings> {};

// The request is lost with the index's connection: the pane asks again on
// the new connection, and its tabs and the editor show the index's settings,
// each asked once on each connection.
TEST_P(DesktopWaitSettings, TheIndexSettingsLostWithTheirConnectionAreAskedAgain)
{
    mLostIndexRequest.name = WP::getSettings;
    mLostIndexRequest.number = GetParam().number;
    ASSERT_NO_FATAL_FAILURE(Start());
    SettingPaneCollection* pane =
        OpenIndexPane([&](SettingPaneCollection*) { return mLostIndexRequest.reached.load(); });
    ASSERT_NE(pane, nullptr) << "the request to lose was sent";
    EXPECT_EQ(pane->RunningAndCollectionSettingsReceived(), GetParam().number == 2);
    EXPECT_FALSE(pane->LocationsEditor()->AllowApplyChanges());

    ASSERT_NO_FATAL_FAILURE(LoseAndReconnectUnseen(SourceOf("Docs"), mLostIndexRequest));
    EXPECT_TRUE(PumpUntil(
        [&] {
            pane = qobject_cast<SettingPaneCollection*>(mWindow->CurrentPane());
            return pane && pane->RunningAndCollectionSettingsReceived() && pane->LocationsEditor()->AllowApplyChanges();
        },
        kServerLimitMilliseconds))
        << "the settings asked again";
    ASSERT_NE(pane, nullptr);
    pane->SelectTab("indexedData");
    QStringList rows;
    for (const FilesTableItemPtr& item : pane->LocationsEditor()->mLocationsTable->GetItems())
        rows << item->mPath;
    EXPECT_TRUE(rows.contains("/srv/docs")) << rows.join(", ").toStdString();
    EXPECT_TRUE(rows.contains("/srv/custom")) << rows.join(", ").toStdString();
    EXPECT_EQ(mIndexServer->RequestsWith("<" + std::string(WP::getSettings)).size(),
              static_cast<size_t>(GetParam().number + 2));
    QApplication::processEvents();
    SaveFramedScreenshot(mWindow, QString("desktop-wait-%1-settings-asked-again").arg(GetParam().who));
}

INSTANTIATE_TEST_SUITE_P(LostBy, DesktopWaitSettings,
                         ::testing::Values(LostSettings{"pane", 1}, LostSettings{"locations", 2}),
                         [](const ::testing::TestParamInfo<LostSettings>& info) {
                             return std::string(info.param.who) == "pane" ? "ThePane" : "TheLocationsEditor";
                         });

// The server's settings asked when it is selected are lost with its
// connection: asked again on the new one, the server pane shows them and
// New Index is offered.
TEST_F(DesktopWait, TheServerSettingsLostWithTheirConnectionAreAskedAgain)
{
    mLostStarterRequest.name = SP::getStarterSettings;
    mLostStarterRequest.number = 1;
    ASSERT_NO_FATAL_FAILURE(Start());
    // The window selects the server once it is connected.
    ASSERT_TRUE(PumpUntil([&] { return mLostStarterRequest.reached.load(); }, kServerLimitMilliseconds));
    EXPECT_EQ(mWindow->SelectedSource(), mStarter);
    WBServerRef before = InfosOf(mStarter).server;
    ASSERT_NO_FATAL_FAILURE(LoseAndReconnectUnseen(mStarter, mLostStarterRequest));
    std::cout << "the server of the new login " << (InfosOf(mStarter).server == before ? "lies" : "does not lie")
              << " where the old one lay\n";
    EXPECT_TRUE(PumpUntil([&] { return mWindow->SelectedServerSettingsReceived(); }, kServerLimitMilliseconds))
        << "the server's settings asked again";
    auto* pane = qobject_cast<SettingPaneServer*>(mWindow->CurrentPane());
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(PumpUntil([&] { return pane->mServerNameFld->text() == kStarterName; }, kServerLimitMilliseconds))
        << pane->mServerNameFld->text().toStdString();
    EXPECT_EQ(mStarterServer.RequestsWith("<" + std::string(SP::getStarterSettings)).size(), 2u);
    QApplication::processEvents();
    SaveFramedScreenshot(mWindow, "desktop-wait-server-settings-asked-again");
}

// The index ends: its starter lists it stopped while its connection has not
// ended yet (the end still on its way, as on a loaded machine), and Start is
// clicked then. The index is launched again; its old connection ends after
// the click, and the pane follows the index on its new port.
TEST_F(DesktopWait, StartOnAnIndexListedStoppedBeforeItsConnectionEndedLaunchesIt)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    mWindow->ItemsTable()->setCurrentItem(Row(kStarterName));
    ASSERT_TRUE(PumpUntil([&] { return mWindow->SelectedServerSettingsReceived(); }, kServerLimitMilliseconds));
    mWindow->ItemsTable()->setCurrentItem(Row("Docs"));
    SettingPaneCollection* pane = nullptr;
    auto running = [&] {
        pane = qobject_cast<SettingPaneCollection*>(mWindow->CurrentPane());
        return pane && pane->mStatusFld->text() == "Running" && pane->mUpdateBtn->isEnabled();
    };
    ASSERT_TRUE(PumpUntil(running, kServerLimitMilliseconds));

    mRelaunchedIndexServer = std::make_unique<ScriptedServer>(ScriptedServer::IndexServer(Index(mLostIndexRequest)));
    mListed.launchedPort = mRelaunchedIndexServer->Port();
    mListed.running = false;
    ASSERT_TRUE(PumpUntil([&] { return pane->mStatusFld->text() == "Stopped"; }, kServerLimitMilliseconds))
        << "the pane asks the server for its list on each tick: " << pane->mStatusFld->text().toStdString();
    ASSERT_EQ(InfosOf(SourceOf("Docs")).connectionState, 2) << "the index's connection has not ended yet";
    ASSERT_TRUE(pane->mStartStopBtn->isEnabled());
    pane->mStartStopBtn->click();
    mIndexServer.reset();
    EXPECT_TRUE(PumpUntil(running, kServerLimitMilliseconds))
        << "launched again: " << (pane ? pane->mStatusFld->text().toStdString() : "no pane");
    EXPECT_EQ(mListed.launches, 1);
    EXPECT_EQ(mRelaunchedIndexServer->Connections(), 1) << "connected to the index launched again";
    QApplication::processEvents();
    SaveFramedScreenshot(mWindow, "desktop-wait-started-before-the-end-was-seen");
}

// The index's logs asked by View Logs, or asked again by Refresh once they
// are shown: the starter's first or second logs request; and whether the
// window's idle steps run between the end of the starter's connection and
// its next login.
struct LostLogs {
    const char* who;
    int number;  // of the logs requests on the starter's first connection
    bool endSeen;
};

class DesktopWaitLogs : public DesktopWait, public ::testing::WithParamInterface<LostLogs> {};

// The logs request is lost with the starter's connection: the pane asks
// again on the new one, and the logs window shows that answer, its spinner
// stopped and Refresh offered.
TEST_P(DesktopWaitLogs, TheIndexLogsLostWithTheirConnectionAreAskedAgain)
{
    mLostStarterRequest.name = SP::getIndexLogs;
    mLostStarterRequest.number = GetParam().number;
    ASSERT_NO_FATAL_FAILURE(Start());
    SettingPaneCollection* pane = OpenIndexPane([&](SettingPaneCollection* shown) {
        return shown->mStatusFld->text() == "Running" && mWindow->SelectedServerSettingsReceived();
    });
    ASSERT_NE(pane, nullptr);
    // The logs window shows that answer, done waiting.
    auto shows = [&](int answer) {
        const QString tail = QString::fromStdString(IndexerLogTail(answer)).trimmed();
        return pane->mLogsWnd->isVisible() && pane->mIndexerText->toPlainText().trimmed() == tail &&
               pane->mRefreshLogsBtn->isEnabled() && pane->mLogsProgress->maximum() == 1;
    };
    pane->mViewLogsBtn->click();
    if (GetParam().number == 2) {
        ASSERT_TRUE(PumpUntil([&] { return shows(1); }, kServerLimitMilliseconds))
            << pane->mIndexerText->toPlainText().toStdString();
        pane->mRefreshLogsBtn->click();
    }
    ASSERT_TRUE(PumpUntil([&] { return mLostStarterRequest.reached.load(); }, kServerLimitMilliseconds))
        << "the request to lose was sent";
    EXPECT_FALSE(pane->mRefreshLogsBtn->isEnabled());
    EXPECT_EQ(pane->mLogsProgress->maximum(), 0) << "the spinner turns";

    if (GetParam().endSeen) {
        mLostStarterRequest.gate.Open();
        ASSERT_TRUE(PumpUntil([&] { return InfosOf(mStarter).connectionState == 0; }, kServerLimitMilliseconds));
        EXPECT_TRUE(PumpUntil(
            [&] {
                pane = qobject_cast<SettingPaneCollection*>(mWindow->CurrentPane());
                return pane && pane->mRefreshLogsBtn->isEnabled() && pane->mLogsProgress->maximum() == 1;
            },
            kServerLimitMilliseconds))
            << "the wait ends with the connection: the spinner stops, Refresh is offered";
        WBConnectSource(mStarter, true, false);
    } else {
        ASSERT_NO_FATAL_FAILURE(LoseAndReconnectUnseen(mStarter, mLostStarterRequest));
    }
    EXPECT_TRUE(PumpUntil(
        [&] {
            pane = qobject_cast<SettingPaneCollection*>(mWindow->CurrentPane());
            return pane && shows(GetParam().number);
        },
        kServerLimitMilliseconds))
        << "the logs asked again: "
        << (pane ? pane->mIndexerText->toPlainText().toStdString() : std::string("no pane"));
    EXPECT_EQ(mStarterServer.RequestsWith("<" + std::string(SP::getIndexLogs)).size(),
              static_cast<size_t>(GetParam().number + 1));
    ASSERT_NE(pane, nullptr);
    // Shown by the answer a moment ago: framed and drawn before it is taken.
    EXPECT_TRUE(ShowFramed(pane->mLogsWnd, pane->mLogsWnd->size()));
    SaveFramedScreenshot(pane->mLogsWnd, QString("desktop-wait-%1-logs-asked-again").arg(GetParam().who));
}

INSTANTIATE_TEST_SUITE_P(LostBy, DesktopWaitLogs,
                         ::testing::Values(LostLogs{"ViewLogs", 1, false}, LostLogs{"Refresh", 2, false},
                                           LostLogs{"RefreshSeenByTheWindow", 2, true}),
                         [](const ::testing::TestParamInfo<LostLogs>& info) { return info.param.who; });

// The index's login is held (its connection not logged in yet, as on a
// loaded machine) when View Logs is clicked: the logs come from its starter,
// and the logs window shows that answer.
TEST_F(DesktopWait, TheIndexLogsAnsweredBeforeTheIndexLoggedInAreShown)
{
    mLostIndexRequest.name = WP::login;
    mLostIndexRequest.number = 1;
    ASSERT_NO_FATAL_FAILURE(Start());
    SettingPaneCollection* pane = OpenIndexPane([&](SettingPaneCollection* shown) {
        return shown->mStatusFld->text() == "Running" && mWindow->SelectedServerSettingsReceived() &&
               mLostIndexRequest.reached.load();
    });
    ASSERT_NE(pane, nullptr);
    ASSERT_EQ(InfosOf(SourceOf("Docs")).collection, nullptr) << "the index is not logged in";
    pane->mViewLogsBtn->click();
    const QString tail = QString::fromStdString(IndexerLogTail(1)).trimmed();
    EXPECT_TRUE(PumpUntil(
        [&] {
            return pane->mLogsWnd->isVisible() && pane->mRefreshLogsBtn->isEnabled() &&
                   pane->mLogsProgress->maximum() == 1;
        },
        kServerLimitMilliseconds))
        << "the answer taken";
    EXPECT_EQ(pane->mIndexerText->toPlainText().trimmed().toStdString(), tail.toStdString());
    EXPECT_EQ(pane->mIndexerPathField->text().toStdString(), "/srv/Docs.wbindex/Indexer.log");
    EXPECT_EQ(mStarterServer.RequestsWith("<" + std::string(SP::getIndexLogs)).size(), 1u);
    EXPECT_TRUE(ShowFramed(pane->mLogsWnd, pane->mLogsWnd->size()));
    SaveFramedScreenshot(pane->mLogsWnd, "desktop-wait-logs-before-the-index-logged-in");
}

// The request lost: Update Index's update, or the first or second status of
// its follow-up; whether the window's idle steps run between the end of the
// index's connection and its next login; and whether the index then stays
// away a while before it logs in again.
struct LostFollowUp {
    const char* name;
    const char* request;
    int number;  // of those requests on the first connection, from the update
    bool endSeen;
    bool staysAway;
};

// How long the index stays away: several tries of a follow-up that would
// look for its login each second.
constexpr int kAwayMilliseconds = 3500;

// Counts the timer events that reach an object or what it holds (members,
// children): how often it wakes up on its own.
class HeldTimerEvents : public QObject {
public:
    HeldTimerEvents(const QObject& owner, size_t ownerSize) : mOwner(owner), mOwnerSize(ownerSize)
    {
        qApp->installEventFilter(this);
    }
    int Count() const { return mCount; }

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        if (event->type() == QEvent::Timer && Held(receiver))
            ++mCount;
        return false;
    }

private:
    bool Held(const QObject* object) const
    {
        const auto at = reinterpret_cast<uintptr_t>(object);
        const auto begin = reinterpret_cast<uintptr_t>(&mOwner);
        if (at >= begin && at < begin + mOwnerSize)
            return true;
        for (const QObject* parent = object->parent(); parent; parent = parent->parent())
            if (parent == &mOwner)
                return true;
        return false;
    }

    const QObject& mOwner;
    const size_t mOwnerSize;
    int mCount = 0;
};

class DesktopWaitUpdate : public DesktopWait, public ::testing::WithParamInterface<LostFollowUp> {};

// Update Index sends the update, then follows the index's status with two
// requests and takes the disk as no longer full. One of them is lost with
// the index's connection: it is asked again of the next login (the update
// once), and the follow-up ends. While the index stays away nothing wakes
// the follow-up and nothing is asked of the index.
TEST_P(DesktopWaitUpdate, TheUpdateOrItsStatusLostWithItsConnectionIsAskedAgain)
{
    const bool updateLost = std::string(GetParam().request) == WP::updateIndex;
    mLostIndexRequest.name = GetParam().request;
    mLostIndexRequest.after = updateLost ? "" : WP::updateIndex;
    mLostIndexRequest.number = GetParam().number;
    ASSERT_NO_FATAL_FAILURE(Start());
    WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    ASSERT_TRUE(PumpUntil([&] { return WBGetUniqueCollection(center) != nullptr; }, kServerLimitMilliseconds));
    mAnswers->AlsoAnswer(
        [](const ModalSeen& seen) {
            return seen.text.contains("disk is almost full") || seen.text.contains("has disconnected");
        },
        Press("OK"));
    mController->IndexerDiskFull(true);
    ASSERT_TRUE(mController->IndexDiskFull());
    // Listed stopped from its end on: nothing connects to it again.
    if (GetParam().staysAway)
        mListed.running = false;

    IndexUpdateCommands commands;
    auto lostStep = [&] { return GetParam().number == 1 ? commands.FirstStatusTag() : commands.SecondStatusTag(); };
    commands.UpdateIndex();
    // A status is lost once the update's answer is taken: an answer that
    // came but was not taken yet ends with its connection, as if lost.
    IdleDispatcher& dispatcher = mController->Dispatcher();
    ASSERT_TRUE(PumpUntil(
        [&] {
            return mLostIndexRequest.reached.load() && (updateLost || dispatcher.CollectionListenerCount() == 1);
        },
        kServerLimitMilliseconds))
        << "the request to lose was sent: " << dispatcher.CollectionListenerCount() << " answers awaited";
    const int32_t lost = lostStep();
    EXPECT_NE(lost, 0);
    EXPECT_TRUE(mController->IndexDiskFull());
    WBSourceRef docs = SourceOf("Docs");
    if (GetParam().endSeen) {
        mLostIndexRequest.gate.Open();
        // The step that sees the end tells the loss, no index logged in.
        ASSERT_TRUE(PumpUntil([&] { return InfosOf(docs).connectionState == 0; }, kServerLimitMilliseconds));
        EXPECT_EQ(WBGetUniqueCollection(center), nullptr);
        if (GetParam().staysAway) {
            HeldTimerEvents wakeUps(commands, sizeof commands);
            PumpUntil([] { return false; }, kAwayMilliseconds);
            EXPECT_EQ(wakeUps.Count(), 0) << "the follow-up waits for the login without looking for it";
            EXPECT_EQ(mIndexServer->Connections(), 1) << "the index stayed away";
            EXPECT_TRUE(mController->IndexDiskFull());
            SaveFramedScreenshot(mWindow, QString("desktop-wait-update-index-away-%1").arg(GetParam().name));
            // Back: its server lists it running again, which connects it.
            mListed.running = true;
            WBUpdateSourceStatus(mStarter);
        } else {
            WBConnectSource(docs, true, false);
        }
    } else {
        ASSERT_NO_FATAL_FAILURE(LoseAndReconnectUnseen(docs, mLostIndexRequest));
    }
    EXPECT_TRUE(PumpUntil([&] { return !mController->IndexDiskFull(); }, kServerLimitMilliseconds))
        << "the follow-up asked again and ended";
    EXPECT_NE(lostStep(), lost);
    EXPECT_NE(commands.SecondStatusTag(), 0);
    EXPECT_GE(mIndexServer->Connections(), 2);
    // The update is sent again once when it was lost, never for a lost
    // status of its follow-up.
    EXPECT_EQ(mIndexServer->RequestsWith("<" + std::string(WP::updateIndex)).size(), updateLost ? 2u : 1u);
    QApplication::processEvents();
    SaveFramedScreenshot(mWindow, QString("desktop-wait-update-followed-%1").arg(GetParam().name));
}

INSTANTIATE_TEST_SUITE_P(
    LostBy, DesktopWaitUpdate,
    ::testing::Values(LostFollowUp{"TheUpdateUnseen", WP::updateIndex, 1, false, false},
                      LostFollowUp{"TheUpdateSeenByTheWindow", WP::updateIndex, 1, true, false},
                      LostFollowUp{"TheUpdateWhileTheIndexStaysAway", WP::updateIndex, 1, true, true},
                      LostFollowUp{"TheFirstUnseen", WP::getIndexStatus, 1, false, false},
                      LostFollowUp{"TheFirstSeenByTheWindow", WP::getIndexStatus, 1, true, false},
                      LostFollowUp{"TheFirstWhileTheIndexStaysAway", WP::getIndexStatus, 1, true, true},
                      LostFollowUp{"TheSecondUnseen", WP::getIndexStatus, 2, false, false}),
    [](const ::testing::TestParamInfo<LostFollowUp>& info) { return info.param.name; });

// The update sent again is lost too, with the index's second connection:
// the user is told that it failed, and it is not sent a third time at the
// next login (an index that ended on it would be sent it at each start);
// its follow-up ends there, the disk still taken as full.
TEST_F(DesktopWait, AnUpdateLostTwiceIsReportedAndNotSentAgain)
{
    mLostIndexRequest.name = WP::updateIndex;
    mLostIndexRequest.number = 1;
    mLostIndexRequest.connections = 2;
    mLostIndexRequest.gate.Open();
    ASSERT_NO_FATAL_FAILURE(Start());
    WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    ASSERT_TRUE(PumpUntil([&] { return WBGetUniqueCollection(center) != nullptr; }, kServerLimitMilliseconds));
    // Also counted for an alert after the test's end (the answerer outlives it).
    auto errors = std::make_shared<int>(0);
    mAnswers->AlsoAnswer(
        [errors](const ModalSeen& seen) {
            *errors += seen.text.contains("An error occured");
            return seen.text.contains("disk is almost full") || seen.text.contains("has disconnected") ||
                   seen.text.contains("An error occured");
        },
        Press("OK"));
    mController->IndexerDiskFull(true);
    // Each login of the index, told once its alerts are answered.
    int logins = 0;
    QObject watch;
    QObject::connect(mController.get(), &SearchCenterController::sourceChanged, &watch, [&](WBSourceRef) {
        if (WBGetUniqueCollection(center))
            ++logins;
    });
    WBSourceRef docs = SourceOf("Docs");
    auto loggedInAgain = [&] {
        const int before = logins;
        WBConnectSource(docs, true, false);
        return PumpUntil([&] { return logins > before; }, kServerLimitMilliseconds);
    };

    IndexUpdateCommands commands;
    commands.UpdateIndex();
    ASSERT_TRUE(PumpUntil([&] { return InfosOf(docs).connectionState == 0; }, kServerLimitMilliseconds))
        << "the update lost with the first connection";
    ASSERT_TRUE(loggedInAgain());
    EXPECT_TRUE(PumpUntil([&] { return *errors == 1; }, kServerLimitMilliseconds))
        << "the update sent again and lost with the second connection is reported";
    EXPECT_EQ(mIndexServer->RequestsWith("<" + std::string(WP::updateIndex)).size(), 2u);
    ASSERT_TRUE(PumpUntil([&] { return InfosOf(docs).connectionState == 0; }, kServerLimitMilliseconds));
    ASSERT_TRUE(loggedInAgain());
    // A status asked now is answered after anything sent at the login.
    WBCollectionRef collection = WBGetUniqueCollection(center);
    ASSERT_NE(collection, nullptr);
    const int32_t probe = WBGetIndexingProgress(collection, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !WBIsCollectionCommandPending(WBGetUniqueCollection(center), probe); },
                          kServerLimitMilliseconds));
    EXPECT_EQ(mIndexServer->RequestsWith("<" + std::string(WP::updateIndex)).size(), 2u) << "not sent a third time";
    EXPECT_EQ(*errors, 1);
    EXPECT_TRUE(mController->IndexDiskFull()) << "the follow-up of an update not done ends";
    EXPECT_EQ(mIndexServer->Connections(), 3);
    QApplication::processEvents();
    SaveFramedScreenshot(mWindow, "desktop-wait-update-lost-twice");
}

// The logins of an index, each told once its alerts are answered.
class IndexLogins {
public:
    IndexLogins(SearchCenterController* controller, WBSourceRef index) : mIndex(index)
    {
        QObject::connect(controller, &SearchCenterController::sourceChanged, &mContext, [this](WBSourceRef changed) {
            if (changed == mIndex && InfosOf(mIndex).collection)
                ++mCount;
        });
    }
    // Connects the index again; true once it is logged in.
    bool LoggedInAgain()
    {
        const int before = mCount;
        WBConnectSource(mIndex, true, false);
        return PumpUntil([&] { return mCount > before; }, kServerLimitMilliseconds);
    }
    int Count() const { return mCount; }

private:
    WBSourceRef mIndex;
    int mCount = 0;
    QObject mContext;
};

// Who sends the update for the user: the index pane's Update button,
// Update All Indexes (the client library's update queue: at most a limit at
// a time, or all at once with the limit 0), or Update Index.
enum class UpdateSender { kPaneButton, kUpdateAll, kUpdateAllAtOnce, kUpdateIndex };

// The update lost with the index's connection; whether the window's idle
// steps run between the end and the next login, whether another row is
// selected (the pane gone) before the login, on how many connections in a
// row it is lost, and whether its answer came (to the client library, not
// yet taken by the window) right before the end.
struct LostUserUpdate {
    const char* name;
    UpdateSender sender;
    bool endSeen;
    bool paneLeft;
    int connections;
    bool answered = false;
};

// A fault given the time to show: the window's steps after the login.
constexpr int kSettleMilliseconds = 1500;

class DesktopWaitUserUpdate : public DesktopWait, public ::testing::WithParamInterface<LostUserUpdate> {};

// Sent again once at the index's next login, as Update Index's update, the
// pane there or not; lost again, the user is told that it failed and it is
// not sent a third time. Answered before the end, it is not sent again.
TEST_P(DesktopWaitUserUpdate, TheUpdateLostWithItsConnectionIsSentAgainOnce)
{
    const LostUserUpdate& lost = GetParam();
    mLostIndexRequest.name = WP::updateIndex;
    mLostIndexRequest.number = 1;
    mLostIndexRequest.connections = lost.connections;
    mLostIndexRequest.answeredFirst = lost.answered;
    ASSERT_NO_FATAL_FAILURE(Start());
    WBSourceRef docs = SourceOf("Docs");
    SettingPaneCollection* pane = OpenIndexPane([&](SettingPaneCollection* shown) {
        return shown->mStatusFld->text() == "Running" && shown->mUpdateBtn->isEnabled() &&
               InfosOf(docs).collection != nullptr;
    });
    ASSERT_NE(pane, nullptr);
    // Also counted for an alert after the test's end (the answerer outlives it).
    auto errors = std::make_shared<int>(0);
    mAnswers->AlsoAnswer(
        [errors](const ModalSeen& seen) {
            *errors += seen.text.contains("An error occured");
            return seen.text.contains("has disconnected") || seen.text.contains("An error occured");
        },
        Press("OK"));
    IndexLogins logins(mController.get(), docs);
    auto updates = [&] { return mIndexServer->RequestsWith("<" + std::string(WP::updateIndex)).size(); };

    IndexUpdateCommands commands;
    if (lost.sender == UpdateSender::kPaneButton) {
        pane->mUpdateBtn->click();
    } else if (lost.sender == UpdateSender::kUpdateIndex) {
        commands.UpdateIndex();
    } else {
        CPreferences pro(kWimbrelProDomain);
        pro.SetInteger("MaxConcurrentIndexUpdates", lost.sender == UpdateSender::kUpdateAll ? 2 : 0);
        ASSERT_TRUE(pro.Synchronize());
        commands.UpdateRunningIndices();
    }
    ASSERT_TRUE(PumpUntil([&] { return mLostIndexRequest.reached.load(); }, kServerLimitMilliseconds))
        << "the update sent";
    if (lost.endSeen) {
        // Listed stopped by its starter from here on, seen before the end: a
        // list showing it running would connect it again before the end is
        // looked at. Each login below is asked for.
        mListed.running = false;
        WBUpdateSourceStatus(mStarter);
        ASSERT_TRUE(PumpUntil([&] { return InfosOf(docs).runningState != 2; }, kServerLimitMilliseconds));
        mLostIndexRequest.gate.Open();
        ASSERT_TRUE(PumpUntil([&] { return InfosOf(docs).connectionState == 0; }, kServerLimitMilliseconds));
        if (lost.paneLeft) {
            mWindow->ItemsTable()->setCurrentItem(Row(kStarterName));
            ASSERT_TRUE(PumpUntil([&] { return qobject_cast<SettingPaneServer*>(mWindow->CurrentPane()) != nullptr; },
                                  kServerLimitMilliseconds));
        }
        const int loginsBefore = logins.Count();
        mListed.running = true;
        WBUpdateSourceStatus(mStarter);
        ASSERT_TRUE(PumpUntil([&] { return logins.Count() > loginsBefore; }, kServerLimitMilliseconds))
            << "listed running again, it is logged in again";
    } else {
        ASSERT_NO_FATAL_FAILURE(LoseAndReconnectUnseen(docs, mLostIndexRequest));
    }
    const size_t sent = lost.answered ? 1 : 2;
    if (lost.answered)
        PumpUntil([&] { return updates() > sent; }, kSettleMilliseconds);
    else
        EXPECT_TRUE(PumpUntil([&] { return updates() == sent; }, kServerLimitMilliseconds))
            << "sent again at the login";
    if (lost.connections == 2) {
        // Lost at the login, while listed running: the starter's next list
        // may connect it again before its end is looked at.
        const int loginsBefore = logins.Count();
        EXPECT_TRUE(PumpUntil([&] { return *errors == 1; }, kServerLimitMilliseconds))
            << "lost again, it is reported";
        ASSERT_TRUE(PumpUntil([&] { return InfosOf(docs).connectionState == 0 || logins.Count() > loginsBefore; },
                              kServerLimitMilliseconds));
        if (logins.Count() == loginsBefore)
            WBUpdateSourceStatus(mStarter);
        ASSERT_TRUE(PumpUntil([&] { return logins.Count() > loginsBefore; }, kServerLimitMilliseconds))
            << "logged in again";
    }
    // A status asked now is answered after anything sent at the login.
    WBCollectionRef collection = InfosOf(docs).collection;
    ASSERT_NE(collection, nullptr);
    const int32_t probe = WBGetIndexingProgress(collection, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !WBIsCollectionCommandPending(InfosOf(docs).collection, probe); },
                          kServerLimitMilliseconds));
    EXPECT_EQ(updates(), sent) << (lost.answered ? "answered, not sent again" : "sent again once");
    EXPECT_EQ(*errors, lost.connections == 2 ? 1 : 0);
    EXPECT_EQ(mIndexServer->Connections(), lost.connections + 1);
    QApplication::processEvents();
    SaveFramedScreenshot(mWindow, QString("desktop-wait-user-update-%1").arg(lost.name));
}

INSTANTIATE_TEST_SUITE_P(
    LostBy, DesktopWaitUserUpdate,
    ::testing::Values(LostUserUpdate{"ThePaneUnseen", UpdateSender::kPaneButton, false, false, 1},
                      LostUserUpdate{"ThePaneSeenByTheWindow", UpdateSender::kPaneButton, true, false, 1},
                      LostUserUpdate{"ThePaneLeftBeforeTheLogin", UpdateSender::kPaneButton, true, true, 1},
                      LostUserUpdate{"ThePaneTwice", UpdateSender::kPaneButton, true, false, 2},
                      LostUserUpdate{"UpdateAllUnseen", UpdateSender::kUpdateAll, false, false, 1},
                      LostUserUpdate{"UpdateAllSeenByTheWindow", UpdateSender::kUpdateAll, true, false, 1},
                      LostUserUpdate{"UpdateAllTwice", UpdateSender::kUpdateAll, true, false, 2},
                      LostUserUpdate{"UpdateAllAtOnceSeenByTheWindow", UpdateSender::kUpdateAllAtOnce, true, false, 1},
                      LostUserUpdate{"UpdateAllAtOnceTwice", UpdateSender::kUpdateAllAtOnce, true, false, 2},
                      LostUserUpdate{"ThePaneAnsweredUnseen", UpdateSender::kPaneButton, false, false, 1, true},
                      LostUserUpdate{"UpdateAllAnsweredUnseen", UpdateSender::kUpdateAll, false, false, 1, true},
                      LostUserUpdate{"UpdateIndexAnsweredUnseen", UpdateSender::kUpdateIndex, false, false, 1, true}),
    [](const ::testing::TestParamInfo<LostUserUpdate>& info) { return info.param.name; });

// The pane's update lost twice is reported by an alert; an update of the same
// index asked while the alert is up (here when the index is away, so that
// nothing is sent and its follower is done at once) is a new one. Its
// follower, freed by the window's steps run inside the alert, was used once
// the alert was answered.
TEST_F(DesktopWait, AnUpdateAskedWhileItsLossIsReportedOutlivesNothing)
{
    mLostIndexRequest.name = WP::updateIndex;
    mLostIndexRequest.number = 1;
    mLostIndexRequest.connections = 2;
    mLostIndexRequest.gate.Open();
    ASSERT_NO_FATAL_FAILURE(Start());
    WBSourceRef docs = SourceOf("Docs");
    SettingPaneCollection* pane = OpenIndexPane([&](SettingPaneCollection* shown) {
        return shown->mStatusFld->text() == "Running" && shown->mUpdateBtn->isEnabled() &&
               InfosOf(docs).collection != nullptr;
    });
    ASSERT_NE(pane, nullptr);
    // Kept by value: the answerer outlives the test.
    auto errors = std::make_shared<int>(0);
    mAnswers->AlsoAnswer(
        [](const ModalSeen& seen) {
            return seen.text.contains("has disconnected") || seen.text.contains("An error occured");
        },
        [errors, docs](QWidget* window) {
            if (!DescribeModal(window).text.contains("An error occured")) {
                Press("OK")(window);
                return;
            }
            ++*errors;
            ResentUpdate::SendToIndexOf(docs);
            // The window's steps run before the answer.
            QPointer<QWidget> alert(window);
            QTimer::singleShot(200, window, [alert] {
                if (alert)
                    Press("OK")(alert);
            });
        });
    IndexLogins logins(mController.get(), docs);

    const int loginsBefore = logins.Count();
    pane->mUpdateBtn->click();
    // A starter's list that shows the index running connects it again by
    // itself, maybe before its end is looked at here.
    ASSERT_TRUE(PumpUntil([&] { return InfosOf(docs).connectionState == 0 || logins.Count() > loginsBefore; },
                          kServerLimitMilliseconds));
    if (logins.Count() == loginsBefore) {
        ASSERT_TRUE(logins.LoggedInAgain());
    }
    ASSERT_TRUE(PumpUntil([&] { return *errors == 1 && !QApplication::activeModalWidget(); },
                          kServerLimitMilliseconds))
        << "lost again, it is reported";
    QApplication::processEvents();
    EXPECT_EQ(mIndexServer->RequestsWith("<" + std::string(WP::updateIndex)).size(), 2u);
    EXPECT_EQ(*errors, 1);
}

// Update All with the limit 1 over "Docs" and "Notes": Docs's update is
// held by its index while Notes waits for its turn, and Notes' connection
// ends (seen by the window or not); whether Notes then stays away a while.
struct AwayWhileQueued {
    const char* name;
    bool endSeen;
    bool staysAway;
};

class DesktopWaitQueuedUpdate : public DesktopWait, public ::testing::WithParamInterface<AwayWhileQueued> {};

// Notes' update, not sent yet, waits for its next login; then it is sent
// once, after Docs's update is done (one at a time still). Away, Notes is
// sent nothing and asked nothing.
TEST_P(DesktopWaitQueuedUpdate, TheUpdateWaitingItsTurnIsSentAtTheIndexNextLogin)
{
    const AwayWhileQueued& away = GetParam();
    mLostIndexRequest.name = WP::updateIndex;
    mLostIndexRequest.number = 1;
    mLostIndexRequest.kept = true;
    mLostSecondIndexRequest.name = WP::getIndexStatus;
    mLostSecondIndexRequest.number = 1;
    mListedSecond.port = mSecondIndexServer.Port();
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(PumpUntil([&] { return InfosOf(SourceOf("Docs")).collection && InfosOf(SourceOf("Notes")).collection; },
                          kServerLimitMilliseconds))
        << "both indexes logged in";
    WBSourceRef docs = SourceOf("Docs");
    WBSourceRef notes = SourceOf("Notes");
    auto updatesOf = [](const ScriptedServer& server) {
        return server.RequestsWith("<" + std::string(WP::updateIndex)).size();
    };

    CPreferences pro(kWimbrelProDomain);
    pro.SetInteger("MaxConcurrentIndexUpdates", 1);
    ASSERT_TRUE(pro.Synchronize());
    IndexUpdateCommands commands;
    commands.UpdateRunningIndices();
    ASSERT_TRUE(PumpUntil([&] { return mLostIndexRequest.reached && mLostSecondIndexRequest.reached; },
                          kServerLimitMilliseconds))
        << "Docs's update held, Notes waiting";
    EXPECT_EQ(updatesOf(mSecondIndexServer), 0u);
    if (away.endSeen) {
        if (away.staysAway) {
            // Away is listed stopped by its starter from its end on, seen
            // before the end: a list showing it running connects it again.
            mListedSecond.running = false;
            WBUpdateSourceStatus(mStarter);
            ASSERT_TRUE(PumpUntil([&] { return InfosOf(notes).runningState != 2; }, kServerLimitMilliseconds));
        }
        mLostSecondIndexRequest.gate.Open();
        ASSERT_TRUE(PumpUntil([&] { return InfosOf(notes).connectionState == 0; }, kServerLimitMilliseconds));
        if (away.staysAway) {
            // Docs done meanwhile: the queue has only Notes' update left.
            mLostIndexRequest.gate.Open();
            PumpUntil([] { return false; }, kAwayMilliseconds);
            EXPECT_EQ(mSecondIndexServer.Connections(), 1) << "Notes stayed away";
            EXPECT_EQ(updatesOf(mSecondIndexServer), 0u);
            SaveFramedScreenshot(mWindow, QString("desktop-wait-queued-update-away-%1").arg(away.name));
            // Back: its starter lists it running again, which connects it.
            mListedSecond.running = true;
            WBUpdateSourceStatus(mStarter);
        } else {
            WBConnectSource(notes, true, false);
        }
        ASSERT_TRUE(PumpUntil([&] { return InfosOf(notes).collection != nullptr; }, kServerLimitMilliseconds))
            << "Notes logged in again";
    } else {
        ASSERT_NO_FATAL_FAILURE(LoseAndReconnectUnseen(notes, mLostSecondIndexRequest));
    }
    if (!away.staysAway) {
        PumpUntil([&] { return updatesOf(mSecondIndexServer) > 0; }, kSettleMilliseconds);
        EXPECT_EQ(updatesOf(mSecondIndexServer), 0u) << "one at a time: Docs's update is not done";
        mLostIndexRequest.gate.Open();
    }
    EXPECT_TRUE(PumpUntil([&] { return updatesOf(mSecondIndexServer) == 1; }, kServerLimitMilliseconds))
        << "Notes' update sent at its login";
    // A status asked now is answered after anything sent before it.
    WBCollectionRef collection = InfosOf(notes).collection;
    ASSERT_NE(collection, nullptr);
    const int32_t probe = WBGetIndexingProgress(collection, nullptr);
    ASSERT_TRUE(PumpUntil([&] { return !WBIsCollectionCommandPending(InfosOf(notes).collection, probe); },
                          kServerLimitMilliseconds));
    EXPECT_EQ(updatesOf(mSecondIndexServer), 1u) << "sent once";
    EXPECT_EQ(updatesOf(*mIndexServer), 1u);
    EXPECT_EQ(mSecondIndexServer.Connections(), 2);
    EXPECT_EQ(mIndexServer->Connections(), 1);
    EXPECT_EQ(InfosOf(docs).connectionState, 2);
    QApplication::processEvents();
    SaveFramedScreenshot(mWindow, QString("desktop-wait-queued-update-%1").arg(away.name));
}

INSTANTIATE_TEST_SUITE_P(LostBy, DesktopWaitQueuedUpdate,
                         ::testing::Values(AwayWhileQueued{"TheEndUnseen", false, false},
                                           AwayWhileQueued{"TheEndSeenByTheWindow", true, false},
                                           AwayWhileQueued{"TheIndexStayingAway", true, true}),
                         [](const ::testing::TestParamInfo<AwayWhileQueued>& info) { return info.param.name; });
