// The client's reading of index-server answers: documents handed to the
// index source's protocol manager as its connection thread hands them
// (found documents, document data and content, index info, login and
// administration results), and the mapping of the paths they carry onto a
// mount point.
//
// The input is split at its zero bytes into at most kMaxDocuments documents,
// all read by one manager.
//
// Checks: the query delegate sees matches and document data only between
// the start and the end of their answer, and every started answer ends;
// search errors are the client's codes; document data is numbered from 0
// without gaps and counted right; a mapped path lies under the mount point
// without a ".." step.

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/searchsource.h"
#include "client/wimbrelmanager.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/text/utfconverter.h"

namespace {

constexpr size_t kMaxDocuments = 16;
constexpr char kMountPoint[] = "/mnt/Shared/";

class CheckingDelegate : public WBQueryDelegate {
public:
    // Each tag of an answer starts the matches of its search.
    void WillReceiveMatches(WBWimbrelManager*, int) override
    {
        FUZZ_CHECK(!mInData);
        mInMatches = true;
    }
    void ReceiveMatch(const RankedDoc* doc, const DocData* data) override
    {
        FUZZ_CHECK(mInMatches && doc != nullptr);
        if (data)
            CheckPath(data->path);
    }
    void DidReceiveMatches(int, int error) override
    {
        FUZZ_CHECK(mInMatches);
        FUZZ_CHECK(error == kWBErrorNone || error == kWBErrorSearchFailed || error == kWBErrorNoLocations ||
                   error == kWBErrorQueryTooBroad || error == kWBErrorIndexRebuilding || error == kWBErrorNothingToFind ||
                   error == kWBErrorOther);
        mInMatches = false;
    }
    // A reply without a document with data is announced with first document
    // -1 and ends with none delivered.
    void WillReceiveDocData(WBWimbrelManager*, int, int first) override
    {
        FUZZ_CHECK(!mInMatches && !mInData);
        mInData = true;
        mEmpty = first == -1;
        mDelivered = 0;
    }
    void ReceiveDocData(int index, int, const DocData& data) override
    {
        FUZZ_CHECK(mInData && !mEmpty && index == mDelivered);
        ++mDelivered;
        CheckPath(data.path);
    }
    void DidReceiveDocData(int count, int) override
    {
        FUZZ_CHECK(mInData && count == mDelivered && (count > 0) != mEmpty);
        mInData = false;
    }
    void ReceiveDocContent(WBWimbrelManager*, int, const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        FUZZ_CHECK(!mInMatches && !mInData);
    }
    bool Idle() const { return !mInMatches && !mInData; }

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
    bool mEmpty = false;
    int mDelivered = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    CheckingDelegate delegate;
    WBWimbrelManager manager(nullptr, &delegate, "127.0.0.1", 1);
    size_t start = 0;
    for (size_t documents = 0; start <= input.size() && documents < kMaxDocuments; ++documents) {
        size_t end = input.find('\0', start);
        if (end == std::string::npos)
            end = input.size();
        const std::string body = input.substr(start, end - start);
        start = end + 1;
        mxml_node_t* document = XMLHelper::LoadFromString(body.c_str());
        if (!document)
            continue;
        mxml_node_t* root = XMLHelper::ExtractRoot(document);
        manager.ProcessXMLResult(root);
        if (root)
            mxmlDelete(root);
        FUZZ_CHECK(delegate.Idle());
        SharedVolumeFolderName(body);
        VolumeURLAcceptable(body, "srv.example");
    }
    return 0;
}
