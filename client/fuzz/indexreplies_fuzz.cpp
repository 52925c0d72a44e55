// The client's reading of index-server answers: documents handed to the
// index source's protocol manager as its connection thread hands them
// (found documents, document data and content, index info, login and
// administration results).
//
// The input is split at its zero bytes into at most kMaxDocuments documents,
// all read by one manager.
//
// Checks: the query delegate sees matches and document data only between
// the start and the end of their answer, and every started answer ends.

#include <cstddef>
#include <cstdint>
#include <string>

#include "client/wimbrelmanager.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/xmlhelper.h"

namespace {

constexpr size_t kMaxDocuments = 16;

class CheckingDelegate : public WBQueryDelegate {
public:
    void WillReceiveMatches(WBWimbrelManager*, int) override
    {
        FUZZ_CHECK(!mInMatches && !mInData);
        mInMatches = true;
    }
    void ReceiveMatch(const RankedDoc* doc, const DocData*) override
    {
        FUZZ_CHECK(mInMatches && doc != nullptr);
    }
    void DidReceiveMatches(int, int) override
    {
        FUZZ_CHECK(mInMatches);
        mInMatches = false;
    }
    void WillReceiveDocData(WBWimbrelManager*, int, int) override
    {
        FUZZ_CHECK(!mInMatches && !mInData);
        mInData = true;
    }
    void ReceiveDocData(int index, int, const DocData&) override { FUZZ_CHECK(mInData && index >= 0); }
    void DidReceiveDocData(int count) override
    {
        FUZZ_CHECK(mInData && count >= 0);
        mInData = false;
    }
    void ReceiveDocContent(WBWimbrelManager*, int, const std::string&, const std::string&, const std::string&,
                           const std::string&, const std::string&, const std::string&, const std::string&) override
    {
        FUZZ_CHECK(!mInMatches && !mInData);
    }
    bool Idle() const { return !mInMatches && !mInData; }

private:
    bool mInMatches = false;
    bool mInData = false;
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
        mxml_node_t* root = XMLHelper::LoadFromString(body.c_str());
        if (!root)
            continue;
        manager.ProcessXMLResult(root);
        mxmlDelete(root);
        FUZZ_CHECK(delegate.Idle());
    }
    return 0;
}
