// teller with the local starter ("+"): it launches the real warden found
// beside it, which runs the real culler of its default index; K quits them.
#include <gtest/gtest.h>
#include <signal.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "starter/tests/support/wardenprocess.h"
#include "teller/tests/support/tellerprocess.h"

namespace {

// The process has ended (gone, or a zombie its parent has not reaped yet).
bool Ended(int pid)
{
    if (pid <= 0 || kill(pid, 0) != 0)
        return true;
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

class TellerStarterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(Docs());
        StarterSettings settings;
        settings.mName = "Test Starter";
        settings.mDisableLaunchAtStartup = true;
        settings.mStarterPortRangeFirst = settings.mStarterPortRangeLast = 0;  // any free port
        mHome.WriteSettings(settings);
    }
    void TearDown() override
    {
        mTeller.Kill();
        const StarterSettings settings = mHome.Settings();
        for (const StarterSettings::Source& source : settings.mSources)
            if (const int pid = IndexerPID(source.mPath); pid > 0)
                kill(pid, SIGKILL);
        if (!WaitFor([&] { return Ended(settings.mStarterPID); }, 5))
            kill(settings.mStarterPID, SIGKILL);
    }
    std::string Docs() const { return mHome.Root() / "docs"; }

    WardenHome mHome;
    TellerProcess mTeller{mHome.Root() / "teller.err"};
};

TEST_F(TellerStarterTest, TheStarterAndItsDefaultIndexConnectAndQuitOnK)
{
    ASSERT_TRUE(mTeller.Start({"-product", "+", "-mode", "a"}));
    ASSERT_TRUE(mTeller.Saw("Server \"Test Starter\" on 127.0.0.1 has connected\n"))
        << mTeller.Output() << mTeller.Errors() << mHome.Log();
    ASSERT_TRUE(mTeller.Saw("Collection \"")) << mTeller.Output() << mHome.Log();
    ASSERT_TRUE(mTeller.Expect("has connected\n"));
    ASSERT_TRUE(mTeller.Expect("has connected\n"));

    // K quits the index, then the starter.
    mTeller.Send("K");
    ASSERT_TRUE(mTeller.Expect("has disconnected\n")) << mTeller.Output();
    const int starterPID = mHome.Settings().mStarterPID;
    EXPECT_TRUE(WaitFor([&] { return Ended(starterPID); }, kWardenStopLimit))
        << mHome.Log();
    mTeller.Send("Q");
    EXPECT_EQ(mTeller.Finish(), 0);
}

}  // namespace
