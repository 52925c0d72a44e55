#pragma once
// A real culler serving an index that the real crawler (gleaner) built from
// a folder the test fills, with modification dates the test sets, and a
// search center logged in to it as administrator with the local key.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "client/searchcenter.h"
#include "client/tests/support/centertest.h"
#include "foundation/platform/indexmarks.h"
#include "foundation/tests/support/scoped_env.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "indexer/tests/support/cullerprocess.h"

inline const std::string kGleanerProgram = WIMBREL_BINARY_DIR "/bin/gleaner";
// Generous wait for an indexing round on a loaded machine.
inline constexpr double kGleanLimitSeconds = 120;

class GleanedIndex {
public:
    static constexpr char kLocalKey[] = "gleaned-index-key";
    static constexpr int kSourceID = 21;

    GleanedIndex() : mFolder(mCuller.Root() / "files") { mkdir(mFolder.c_str(), 0700); }
    ~GleanedIndex() { Stop(); }
    GleanedIndex(const GleanedIndex&) = delete;
    GleanedIndex& operator=(const GleanedIndex&) = delete;

    const std::string& Folder() const { return mFolder; }
    CullerProcess& Culler() { return mCuller; }
    unsigned short Port() const { return mResult.queryPort; }

    // Writes a file below the folder with that modification time.
    void AddFile(const std::string& relative, const std::string& text, int64_t modified)
    {
        const std::string path = mFolder + "/" + relative;
        for (size_t slash = path.find('/', mFolder.size() + 1); slash != std::string::npos;
             slash = path.find('/', slash + 1))
            mkdir(path.substr(0, slash).c_str(), 0700);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        const timeval times[2] = {{static_cast<time_t>(modified), 0}, {static_cast<time_t>(modified), 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
        ++mFiles;
    }

    // Removes a file below the folder.
    void RemoveFile(const std::string& relative)
    {
        ASSERT_EQ(unlink((mFolder + "/" + relative).c_str()), 0) << relative;
        --mFiles;
    }

    // Launches culler over the folder and waits until both crawl rounds of
    // the new index are done.
    void Start()
    {
        IndexedLocation location;
        location.mEnabled = true;
        CUTFConverter::ConvertUTF8toUTF16(mFolder, location.mPath);
        CUTFConverter::ConvertUTF8toUTF16("files", location.mName);
        location.mFileTypes = kAllFileTypes;
        IndexConfig config;
        config.mSettings.mLocations = {location};
        IndexConfigFile(CFileSpec(mCuller.IndexPath(), false)).Write(config, {}, false);
        Launch(false);
    }

    // Quits culler and launches it again with the delete flag, as a starter
    // does when a user rebuilds the index: the index is made anew from the
    // folder. Waits until both crawl rounds are done; the query port may
    // have changed.
    void Rebuild()
    {
        mCuller.Terminate();
        ASSERT_TRUE(mCuller.WaitForExit());
        // Its crawl rounds are counted in a log of its own.
        std::remove((mCuller.IndexPath() + "/WimbrelIndexer.log").c_str());
        Launch(true);
    }

    // Quits culler and launches it again over its index marked as found
    // damaged: its documents are refused until the rebuild has walked the
    // folder again. The rebuild's crawler (the stand-in one, walking) holds
    // its first extraction until EndRebuild, so the rebuild goes on until
    // then; the query port may have changed.
    void RestartRebuilding()
    {
        mCuller.Terminate();
        ASSERT_TRUE(mCuller.WaitForExit());
        MarkIndexRebuilding(mCuller.IndexPath());
        // A file new to the index, which the rebuild's walk must read: the
        // walk finds no other when the files' times leave no doubt, and the
        // rebuild would end at once.
        std::ofstream(mFolder + "/held-by-the-rebuild.txt") << "held while the rebuild goes on\n";
        ScopedEnv held("WIMBREL_FAKE_CRAWLER", ("walk,hangon:" + mFolder + "/").c_str());
        LaunchWith(kFakeCrawlerProgram, false);
        ASSERT_TRUE(WaitFor([&] { return access((mCuller.IndexPath() + "/fakecrawler.held").c_str(), F_OK) == 0; },
                            kGleanLimitSeconds))
            << mCuller.Log();
    }
    // Lets the rebuild of RestartRebuilding end, and culler with it, then
    // launches culler again with the real crawler; the query port may have
    // changed.
    void EndRebuild()
    {
        ReleaseRebuild();
        mCuller.Terminate();  // the quit waits for the end of the rebuild
        ASSERT_TRUE(mCuller.WaitForExit(kGleanLimitSeconds)) << mCuller.Log();
        ASSERT_FALSE(IndexMarkedRebuilding(mCuller.IndexPath())) << mCuller.Log();
        LaunchWith(kGleanerProgram, false);
    }

    // An index source of center, connecting as administrator.
    SearchSource* AddTo(SearchCenter* center)
    {
        center->SetLocalLoginKey(kLocalKey);
        SearchSource* source = center->AddQuerySource(kSourceID, "127.0.0.1", mResult.queryPort, false, true, false,
                                                      false, false, true, false, "", "Files", nullptr, false);
        source->Connect(true, false);
        return source;
    }

    // An index source of center, logged in as administrator.
    SearchSource* Connect(CenterHarness& harness)
    {
        SearchSource* source = AddTo(harness.Center());
        EXPECT_TRUE(harness.PumpUntil([&] { return source->IsLoggedIn(); }));
        return source;
    }

    void Stop()
    {
        if (mStopped)
            return;
        mStopped = true;
        ReleaseRebuild();  // a rebuild held defers the quit until it has ended
        mCuller.Terminate();
        mCuller.WaitForExit();
    }

private:
    void ReleaseRebuild() { std::ofstream(mCuller.IndexPath() + "/fakecrawler.release") << "go\n"; }
    void Launch(bool deleteIndex)
    {
        ASSERT_NO_FATAL_FAILURE(LaunchWith(kGleanerProgram, deleteIndex));
        const bool indexed = WaitFor([&] { return CountOf(mCuller.Log(), "Indexing done in") >= 2; },
                                     kGleanLimitSeconds);
        ASSERT_TRUE(indexed) << mCuller.Log();
    }
    void LaunchWith(const std::string& crawler, bool deleteIndex)
    {
        IndexerParams params = mCuller.DefaultParams();
        params.crawlerPath = crawler;
        params.sourceID = kSourceID;
        params.localLoginKey = kLocalKey;
        params.deleteIndex = deleteIndex;
        const auto bytes = mCuller.Launch(params);
        ASSERT_TRUE(bytes.has_value());
        mResult = IndexerResult();
        ASSERT_TRUE(ParseIndexerResult(*bytes, mResult));
        ASSERT_TRUE(mResult.levels.empty());
    }

    static int CountOf(const std::string& text, const std::string& what)
    {
        int count = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++count;
        return count;
    }

    CullerProcess mCuller;
    std::string mFolder;
    IndexerResult mResult;
    int mFiles = 0;
    bool mStopped = false;
};
