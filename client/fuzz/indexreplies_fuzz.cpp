// Parses arbitrary text as an index server's reply, as the index-server
// client does, and maps the paths it finds onto a mount point.
//
// Checks that each reply reaches the delegate as one Will call, its middle
// calls and one Did call; that document data is numbered from 0 without
// gaps and counted right; and that a mapped path lies under the mount point
// without a ".." step.

#include <cstdint>
#include <string>

#include "client/searchsource.h"
#include "client/wimbrelmanager.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/text/utfconverter.h"

namespace {

constexpr char kMountPoint[] = "/mnt/Shared/";

class CheckingDelegate : public WBQueryDelegate {
public:
    void WillReceiveMatches(WBWimbrelManager*, int) override
    {
        FUZZ_CHECK(!mInMatches && !mInData);
        mInMatches = true;
    }
    void ReceiveMatch(const RankedDoc* doc, const DocData* data) override
    {
        FUZZ_CHECK(mInMatches && doc);
        if (data)
            CheckPath(data->path);
    }
    void DidReceiveMatches(int, int error) override
    {
        FUZZ_CHECK(mInMatches);
        FUZZ_CHECK(error == 0 || error == kWBErrorSearchFailed || error == kWBErrorNoLocations ||
                   error == kWBErrorOther);
        mInMatches = false;
    }
    void WillReceiveDocData(WBWimbrelManager*, int, int) override
    {
        FUZZ_CHECK(!mInMatches && !mInData);
        mInData = true;
        mDelivered = 0;
    }
    void ReceiveDocData(int index, int, const DocData& data) override
    {
        FUZZ_CHECK(mInData && index == mDelivered);
        ++mDelivered;
        CheckPath(data.path);
    }
    void DidReceiveDocData(int count) override
    {
        FUZZ_CHECK(mInData && count == mDelivered && count > 0);
        mInData = false;
    }
    void ReceiveDocContent(WBWimbrelManager*, int, const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        FUZZ_CHECK(!mInMatches && !mInData);
    }
    void End() const { FUZZ_CHECK(!mInMatches && !mInData); }

private:
    static void CheckPath(const std::string& path)
    {
        for (int type : {kIndexPathPosix, kIndexPathWindows}) {
            ustring root;
            CUTFConverter::ConvertUTF8toUTF16(type == kIndexPathWindows ? "D:\\" : "/", root);
            const std::string local = MapIndexPathOntoMountPoint(type, root, kMountPoint, path);
            if (local == path)
                continue;
            FUZZ_CHECK(local.rfind(kMountPoint, 0) == 0);
            FUZZ_CHECK(("/" + local + "/").find("/../") == std::string::npos);
        }
    }

    bool mInMatches = false;
    bool mInData = false;
    int mDelivered = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    mxml_node_t* document = XMLHelper::LoadFromString(text.c_str());
    if (!document)
        return 0;
    mxml_node_t* root = XMLHelper::ExtractRoot(document);
    CheckingDelegate delegate;
    {
        WBWimbrelManager manager(nullptr, &delegate, "127.0.0.1", 1);
        try {
            manager.ProcessXMLResult(root);
        } catch (const std::exception&) {
        }
    }
    delegate.End();
    if (root)
        mxmlDelete(root);
    SharedVolumeFolderName(text);
    VolumeURLAcceptable(text, "srv.example");
    return 0;
}
