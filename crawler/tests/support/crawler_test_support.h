#pragma once
// Helpers of the crawler tests: UTF-8 literals as UTF-16, a scratch folder
// that is also the home, settings and runtime folder, and extraction of one
// file through one extractor.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "crawler/extractor.h"
#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/utf16text.h"
#include "foundation/text/utfconverter.h"

// The fixture files.
inline const std::string kFixtures = WIMBREL_SOURCE_DIR "/crawler/tests/fixtures/files/";

inline const std::string kSeparatorUtf8 = "\xE2\x80\x96\xE2\x86\x82\xE2\x80\x96";

// Every per-user folder inside one scratch folder.
class CrawlerScratch : public ::testing::Test {
protected:
    CrawlerScratch()
        : mHome("HOME", mFolder.Path().c_str()),
          mConfig("XDG_CONFIG_HOME", (mFolder / "config").c_str()),
          mData("XDG_DATA_HOME", (mFolder / "data").c_str()),
          mState("XDG_STATE_HOME", (mFolder / "state").c_str()),
          mRuntime("XDG_RUNTIME_DIR", mFolder.Path().c_str())
    {
    }

    std::string Path(const std::string& name) const { return mFolder / name; }
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        WriteBytes(Path(name), bytes);
        return Path(name);
    }

    ScratchFolder mFolder;
    ScopedEnv mHome, mConfig, mData, mState, mRuntime;
};

// The fields one extractor gives for a file.
struct ExtractorResult {
    bool accepted = false;
    bool succeeded = false;
    WBItemType type = kWBItemOtherFile;
    std::string content, title, people, keywords, other, displayName;
    long date = 0;
};

inline ExtractorResult RunExtractor(BasicExtractor& extractor, const std::string& path)
{
    ExtractorResult r;
    CFileSpec file(path, false);
    r.accepted = extractor.CanExtractContent(file, r.type);
    ustring content, title, people, keywords, other, displayName;
    if (r.accepted)
        r.succeeded = extractor.ExtractContent(file, content, title, people, keywords, other, r.date, displayName);
    r.content = Utf8(content);
    r.title = Utf8(title);
    r.people = Utf8(people);
    r.keywords = Utf8(keywords);
    r.other = Utf8(other);
    r.displayName = Utf8(displayName);
    return r;
}
