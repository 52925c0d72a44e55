// Reads arbitrary bytes as a starter settings file (the file, or a settings
// tree sent by a client).
//
// Checks that reading never crashes, that a model read once and written out
// reads back the same, and that the written tree keeps the users and sources.

#include <cstdint>
#include <string>

#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/settings/settingsfile.h"
#include "foundation/settings/startersettings.h"

namespace {

constexpr std::int64_t kFixedNow = 1237111200;

bool SameUsersAndSources(const StarterSettings& a, const StarterSettings& b)
{
    if (a.mUsers.size() != b.mUsers.size() || a.mSources.size() != b.mSources.size())
        return false;
    for (size_t i = 0; i < a.mUsers.size(); ++i) {
        const auto& x = a.mUsers[i];
        const auto& y = b.mUsers[i];
        if (x.mUID != y.mUID || x.mName != y.mName || x.mPasswordHash != y.mPasswordHash || x.mAdmin != y.mAdmin ||
            x.mRemoteAdmin != y.mRemoteAdmin)
            return false;
    }
    for (size_t i = 0; i < a.mSources.size(); ++i) {
        const auto& x = a.mSources[i];
        const auto& y = b.mSources[i];
        if (x.mID != y.mID || x.mName != y.mName || x.mPath != y.mPath || x.mUserUIDs != y.mUserUIDs ||
            x.mAnonymousPasswordHash != y.mAnonymousPasswordHash || x.mScheduledDay != y.mScheduledDay ||
            x.mRunInBackground != y.mRunInBackground)
            return false;
    }
    return a.mName == b.mName && a.mHighestSrcID == b.mHighestSrcID && a.mStarterID == b.mStarterID &&
           a.mPasswordSalt == b.mPasswordSalt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    mxml_node_t* root = LoadSettingsTree(text, "Settings");
    if (!root)
        return 0;
    StarterSettings first;
    first.SetClock([] { return kFixedNow; });
    first.mWimbrelFolder = "/nonexistent";
    const bool read = first.ReadStarterSettingsFromXML(root, false, false, false);
    mxmlDelete(root);
    if (!read)
        return 0;

    // Written out as the file would be, and read back.
    mxml_node_t* written = nullptr;
    FUZZ_CHECK(first.WriteStarterSettingsToXML(false, &written));
    mxml_node_t* document = XMLHelper::NewXML(written);
    std::string saved;
    FUZZ_CHECK(XMLHelper::SaveToString(document, saved));
    mxmlDelete(document);
    mxml_node_t* reread = LoadSettingsTree(saved, "Settings");
    FUZZ_CHECK(reread != nullptr);
    StarterSettings second;
    second.SetClock([] { return kFixedNow; });
    second.mWimbrelFolder = "/nonexistent";
    FUZZ_CHECK(second.ReadStarterSettingsFromXML(reread, false, false, false));
    mxmlDelete(reread);
    FUZZ_CHECK(SameUsersAndSources(first, second));
    return 0;
}
