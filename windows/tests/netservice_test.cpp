// DNS-SD registration through dnssd.dll, here the test double built beside
// the tests (dnssd-double\dnssd.dll), which records each call.

#include <gtest/gtest.h>

#include "windows/platform/win32.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/platform/netservice.h"

namespace {

std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

class WindowsNetService : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Before the first registration loads the library.
        SetDllDirectoryW((ProgramFolder() + L"\\dnssd-double").c_str());
    }
    void SetUp() override
    {
        char folder[MAX_PATH];
        GetTempPathA(MAX_PATH, folder);
        mRecord = std::string(folder) + "wimbrel-dnssd-" + std::to_string(GetCurrentProcessId()) + ".txt";
        std::remove(mRecord.c_str());
        _putenv_s("WIMBREL_DNSSD_RECORD", mRecord.c_str());
        _putenv_s("WIMBREL_DNSSD_ERROR", "");
        _putenv_s("WIMBREL_DNSSD_REPLY_ERROR", "");
    }
    void TearDown() override { std::remove(mRecord.c_str()); }

    // The recorded calls: the milliseconds and the rest of each line, without
    // the reference's number (counted over the process). The replies, read on
    // the events thread at any time, are left out unless asked.
    std::vector<std::pair<unsigned long long, std::string>> Calls(bool replies = false) const
    {
        std::vector<std::pair<unsigned long long, std::string>> calls;
        std::ifstream file(mRecord);
        for (std::string line; std::getline(file, line);) {
            const size_t blank = line.find(' ');
            if (!replies && line.compare(blank + 1, 6, "reply ") == 0)
                continue;
            calls.emplace_back(std::stoull(line.substr(0, blank)),
                               std::regex_replace(line.substr(blank + 1), std::regex(" ref=[0-9]+"), ""));
        }
        return calls;
    }

    std::string mRecord;
};

std::string NetworkOrder(unsigned short port) { return std::to_string(htons(port)); }

// Hears the outcome of a registration, on the events thread.
class Listener : public CNetServiceListener {
public:
    void ServiceRegistered(CNetService* service, bool registered) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOutcomes.emplace_back(service, registered);
        mChanged.notify_all();
    }
    // The outcomes heard within 30 seconds, once count have come.
    std::vector<std::pair<CNetService*, bool>> WaitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(30), [&] { return mOutcomes.size() >= count; });
        return mOutcomes;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::pair<CNetService*, bool>> mOutcomes;
};

TEST_F(WindowsNetService, RegistersOnAllInterfacesOrThisMachineAndReregistersAfterAPause)
{
    {
        CNetService service;
        EXPECT_TRUE(service.RegisterService("My Starter", "_wimbrel-serv._tcp", 4321, false, nullptr));
        EXPECT_TRUE(service.RegisterService("My Starter", "_wimbrel-serv._tcp", 4322, true, nullptr));
    }
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].second, "register flags=0 interface=-1 name=My Starter type=_wimbrel-serv._tcp "
                               "domain=(null) host=(null) port=" + NetworkOrder(4321) + " txt=0 error=0");
    EXPECT_EQ(calls[1].second, "deallocate");
    EXPECT_EQ(calls[2].second, "register flags=0 interface=0 name=My Starter type=_wimbrel-serv._tcp "
                               "domain=(null) host=(null) port=" + NetworkOrder(4322) + " txt=0 error=0");
    EXPECT_GE(calls[2].first - calls[1].first, 1990u);  // the withdrawal goes out first
    EXPECT_EQ(calls[3].second, "deallocate");     // withdrawn when the service goes
}

TEST_F(WindowsNetService, AnErrorOfTheLibraryIsFalseAndNothingIsLeftRegistered)
{
    _putenv_s("WIMBREL_DNSSD_ERROR", "-65540");
    {
        CNetService service;
        EXPECT_FALSE(service.RegisterService("", "_wimbrel-serv._tcp", 4321, true, nullptr));
        service.UnregisterService();
    }
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second.rfind("register flags=0 interface=0 name= type=_wimbrel-serv._tcp", 0), 0u)
        << calls[0].second;
}

TEST_F(WindowsNetService, TheDaemonsReplyReachesTheListenerOnTheEventsThread)
{
    CNetService service;
    Listener listener;
    ASSERT_TRUE(service.RegisterService("Heard", "_wimbrel-serv._tcp", 4321, true, &listener));
    auto outcomes = listener.WaitFor(1);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].first, &service);
    EXPECT_TRUE(outcomes[0].second);

    // A failure the daemon reports later reaches the listener as false.
    _putenv_s("WIMBREL_DNSSD_REPLY_ERROR", "-65548");
    ASSERT_TRUE(service.RegisterService("Heard", "_wimbrel-serv._tcp", 4321, true, &listener));
    outcomes = listener.WaitFor(2);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[1].second);
    service.UnregisterService();
    const auto calls = Calls(true);
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(calls[1].second, "reply error=0");
}

}  // namespace
