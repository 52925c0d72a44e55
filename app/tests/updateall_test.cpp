// Update All Indexes against a real warden on 127.0.0.1 running three
// indexes, each over its own folder of text files: with
// MaxConcurrentIndexUpdates 2 in the WimbrelPro domain, never more than two
// indexes update at once, and all three end updated.

#include <gtest/gtest.h>

#include <signal.h>

#include <QTreeWidget>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "app/admin/indexupdatecommands.h"
#include "app/admin/settingscontroller.h"
#include "app/seeker/seekercontroller.h"
#include "app/shell/searchcentercontroller.h"
#include "app/tests/support/qtsupport.h"
#include "app/tests/support/searchcount.h"
#include "app/tests/support/serverswindow.h"
#include "app/tests/support/sessionbus.h"
#include "indexer/tests/support/indexoffolder.h"
#include "app/tests/support/twoindexwarden.h"
#include "foundation/settings/preferences.h"
#include "starter/tests/support/wardenprocess.h"

namespace {

// Enough files that an update lasts a moment.
constexpr int kFileCount = 1500;
// The position in this array is also the position in the test's collections, progress, sawUpdating
// and finished vectors, so all of them must keep this order.
const char* const kIndexes[] = {"Birds", "Moths", "Ferns"};

// The word is the only thing that differs between the first and the rewritten text of a file, so
// searching for it tells which version the index holds.
std::string Note(int i, const char* word)
{
    return "note " + std::to_string(i) + " about the " + word + " of the field\n";
}

}  // namespace

// Builds the three indexes and the warden's settings on disk, starts the warden and connects the
// window to it, in that order. The test then finds each index through its name in the server
// window.
class UpdateAll : public ServersWindowTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mBus.Running());
        TestApplication();
        LaunchSeeker();
        StarterSettings settings;
        settings.mName = "Test Starter";
        for (const char* name : kIndexes) {
            StarterSettings::Source source;
            // Taken before the push, so the IDs run 1, 2, 3 and the highest one equals the number
            // of sources stored below.
            source.mID = static_cast<int>(settings.mSources.size()) + 1;
            source.mName = name;
            source.mPath = IndexPath(name);
            source.mRunInBackground = true;
            settings.mSources.push_back(source);
            std::vector<std::pair<std::string, std::string>> files;
            for (int i = 0; i < kFileCount; ++i)
                files.emplace_back("note" + std::to_string(i) + ".txt", Note(i, "wing"));
            WriteIndexWithLocation(source.mPath, Folder(name), files);
            // An hour old, so that the rewritten files are newer.
            for (const auto& entry : std::filesystem::directory_iterator(Folder(name)))
                std::filesystem::last_write_time(entry.path(),
                                                 std::filesystem::last_write_time(entry.path()) - std::chrono::hours(1));
        }
        settings.mHighestSrcID = static_cast<int>(settings.mSources.size());
        WriteUsers(mHome, settings);
        // A fatal failure inside a helper only leaves that helper. The wrapper ends SetUp here, so
        // it does not go on to connect to a warden that never started.
        ASSERT_NO_FATAL_FAILURE(StartWarden());
        ConnectServer(SignInSteps(WardenAddress("127.0.0.1")));
    }
    void TearDown() override
    {
        // The client side goes first, then the warden, and last the processes working on these
        // index paths, so that none is left running for the next test.
        mAnswers.reset();
        mController.reset();
        mWarden.Kill();
        std::vector<std::string> indexes;
        for (const char* name : kIndexes)
            indexes.push_back(IndexPath(name));
        KillCullers(indexes);
    }
    std::string IndexPath(const char* name) const { return mHome.Root() / (std::string(name) + ".wbindex"); }
    std::string Folder(const char* name) const { return mHome.Root() / name; }
    // The index's collection once the window lists it; null before.
    WBCollectionRef Collection(const char* name)
    {
        // Zeroed, so the collection reads as null while the window does not list the source.
        WBSourceInfos infos{};
        if (WBSourceRef source = SourceOf(name))
            WBGetSourceInfos(source, &infos);
        return infos.collection;
    }
};

TEST_F(UpdateAll, AtMostTwoIndexesUpdateAtOnceAndAllThreeEndUpdated)
{
    // The three indexes run and have indexed their folders.
    std::vector<WBCollectionRef> collections(std::size(kIndexes));
    // Value-initialised, so a status of 0 fails the readiness test below until the first real poll
    // has filled it.
    std::vector<WBIndexingProgress> progress(std::size(kIndexes));
    // Indexes not yet listed are skipped and keep their zeroed progress. Both waits below use this
    // one poll.
    auto poll = [&] {
        for (size_t i = 0; i < collections.size(); ++i)
            if (collections[i])
                WBGetIndexingProgress(collections[i], &progress[i]);
    };
    ASSERT_TRUE(PumpAskingTheServer(
        [&] {
            // A collection once found is kept; only the missing ones are looked up again in each
            // round.
            for (size_t i = 0; i < collections.size(); ++i)
                if (!collections[i])
                    collections[i] = Collection(kIndexes[i]);
            poll();
            return std::all_of(collections.begin(), collections.end(), [](WBCollectionRef c) { return c; }) &&
                   std::all_of(progress.begin(), progress.end(), [](const WBIndexingProgress& p) {
                       // A status from 2 to 199 counts as idle here, and 200 or more as updating.
                       // The index reports one document more than the files written, so 1500 files
                       // give 1501.
                       return p.status > 1 && p.status < 200 && p.documentCount == kFileCount + 1;
                   });
        },
        kServerLimitMilliseconds))
        << "found " << (collections[0] != nullptr) << (collections[1] != nullptr) << (collections[2] != nullptr)
        << ", status " << progress[0].status << " " << progress[1].status << " " << progress[2].status
        << ", documents " << progress[0].documentCount << " " << progress[1].documentCount << " "
        << progress[2].documentCount;

    // Every file changed; Update All with the limit from the WimbrelPro domain.
    for (const char* name : kIndexes)
        for (int i = 0; i < kFileCount; ++i)
            WriteBytes(Folder(name) + "/note" + std::to_string(i) + ".txt", Note(i, "antenna"));
    CPreferences pro(kWimbrelProDomain);
    pro.SetInteger("MaxConcurrentIndexUpdates", 2);
    // The limit must be written out before the commands start, since the update relies on it being
    // in the domain.
    ASSERT_TRUE(pro.Synchronize());
    IndexUpdateCommands commands;
    commands.UpdateRunningIndices();

    // Each index is seen updating, then idle again; the third starts only
    // once one of the first two has finished.
    std::vector<bool> sawUpdating(collections.size()), finished(collections.size());
    // mostAtOnce is the highest number seen updating in one poll. startsBeforeAFinish counts the
    // indexes first seen updating while none had finished.
    size_t mostAtOnce = 0;
    int startsBeforeAFinish = 0;
    bool anyFinished = false;
    ASSERT_TRUE(PumpUntil(
        [&] {
            poll();
            size_t updating = 0;
            for (size_t i = 0; i < collections.size(); ++i) {
                if (progress[i].status >= 200) {
                    ++updating;
                    // Must come before sawUpdating is set, so each index is counted at its first
                    // sighting only and not in every poll.
                    if (!sawUpdating[i] && !anyFinished)
                        ++startsBeforeAFinish;
                    sawUpdating[i] = true;
                } else if (sawUpdating[i] && !finished[i]) {
                    // Finished means idle after having been seen updating. An index still waiting
                    // for its turn is idle too, and without the sawUpdating condition it would
                    // count as done.
                    finished[i] = true;
                    anyFinished = true;
                }
            }
            mostAtOnce = std::max(mostAtOnce, updating);
            return std::all_of(finished.begin(), finished.end(), [](bool done) { return done; });
        },
        kServerLimitMilliseconds))
        << "seen updating " << sawUpdating[0] << sawUpdating[1] << sawUpdating[2];
    // Exactly 2, not at most 2: this also fails if the updates ran one after another.
    EXPECT_EQ(mostAtOnce, 2u);
    EXPECT_EQ(startsBeforeAFinish, 2) << "the third waits for a free place";
    for (size_t i = 0; i < collections.size(); ++i) {
        // The count is unchanged, so the rewritten files replaced their documents and were not
        // added beside them.
        EXPECT_EQ(progress[i].documentCount, kFileCount + 1) << kIndexes[i];
        // The new word is found in every file and the old one in none, which shows that the
        // contents were indexed again.
        EXPECT_EQ(CountDocuments(SourceOf(kIndexes[i]), "antenna"), kFileCount) << kIndexes[i];
        EXPECT_EQ(CountDocuments(SourceOf(kIndexes[i]), "wing"), 0) << kIndexes[i];
    }
}
