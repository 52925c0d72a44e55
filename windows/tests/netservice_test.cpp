// DNS-SD registration through dnssd.dll, here the test double built beside
// the tests (dnssd-double\dnssd.dll), which records each call.

#include <gtest/gtest.h>

#include "windows/platform/win32.h"

#include <cstdio>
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
    }
    void TearDown() override { std::remove(mRecord.c_str()); }

    // The recorded calls: the milliseconds and the rest of each line.
    std::vector<std::pair<unsigned long long, std::string>> Calls() const
    {
        std::vector<std::pair<unsigned long long, std::string>> calls;
        std::ifstream file(mRecord);
        for (std::string line; std::getline(file, line);) {
            const size_t blank = line.find(' ');
            calls.emplace_back(std::stoull(line.substr(0, blank)), line.substr(blank + 1));
        }
        return calls;
    }

    std::string mRecord;
};

std::string NetworkOrder(unsigned short port) { return std::to_string(htons(port)); }

TEST_F(WindowsNetService, RegistersOnAllInterfacesOrThisMachineAndReregistersAfterAPause)
{
    {
        CNetService service;
        EXPECT_TRUE(service.RegisterService("My Starter", "_wimbrel-serv._tcp", 4321, false, nullptr));
        EXPECT_TRUE(service.RegisterService("My Starter", "_wimbrel-serv._tcp", 4322, true, nullptr));
    }
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].second, "register ref=1 flags=0 interface=-1 name=My Starter type=_wimbrel-serv._tcp "
                               "domain=(null) host=(null) port=" + NetworkOrder(4321) + " txt=0 error=0");
    EXPECT_EQ(calls[1].second, "deallocate ref=1");
    EXPECT_EQ(calls[2].second, "register ref=2 flags=0 interface=0 name=My Starter type=_wimbrel-serv._tcp "
                               "domain=(null) host=(null) port=" + NetworkOrder(4322) + " txt=0 error=0");
    EXPECT_GE(calls[2].first - calls[1].first, 1990u);  // the withdrawal goes out first
    EXPECT_EQ(calls[3].second, "deallocate ref=2");     // withdrawn when the service goes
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
    EXPECT_EQ(calls[0].second.rfind("register ref=0 flags=0 interface=0 name= type=_wimbrel-serv._tcp", 0), 0u)
        << calls[0].second;
}

}  // namespace
