// Receives framed documents from arbitrary bytes through an in-memory
// connection, then sends each one again, plain and compressed, and receives
// it back.
//
// Checks that every document received and sent again arrives as the same
// text, and that the control-character escape reverses exactly.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/core/exceptions.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"

namespace {

// Documents taken from one input at most.
constexpr int kMaxDocuments = 4;

// A connection whose peer sent `bytes` and then closed; what is sent to it
// is kept.
class MemoryConnection : public CNetConnection {
public:
    explicit MemoryConnection(std::string bytes) : CNetConnection(nullptr), mBytes(std::move(bytes)) {}

    unsigned int SendData(const char* data, unsigned int length, unsigned int) override
    {
        mSent.append(data, length);
        return length;
    }

    void ReceiveData(char* data, unsigned int& length, unsigned int) override
    {
        if (length == 0)
            return;
        const size_t left = mBytes.size() - mPos;
        if (left == 0)
            throw ContextualException(kClassNet, kNetWhatClosed, kNetWhenReceive, EPIPE);
        if (length > left)
            length = static_cast<unsigned int>(left);
        std::memcpy(data, mBytes.data() + mPos, length);
        mPos += length;
    }

    bool ReceiveLine(char* data, unsigned int& length, unsigned int) override
    {
        if (length == 0)
            return false;
        if (mPos == mBytes.size())
            throw ContextualException(kClassNet, kNetWhatClosed, kNetWhenReceive, EPIPE);
        unsigned int taken = 0;
        while (taken < length && mPos < mBytes.size()) {
            data[taken++] = mBytes[mPos++];
            if (data[taken - 1] == '\n') {
                length = taken;
                return true;
            }
        }
        length = taken;
        return false;
    }

    void Disconnect() override { mPos = mBytes.size(); }

    const std::string& Sent() const { return mSent; }

private:
    std::string mBytes;
    size_t mPos = 0;
    std::string mSent;
};

std::string SavedText(mxml_node_t* root)
{
    std::string text;
    FUZZ_CHECK(XMLHelper::SaveToString(root, text));
    return text;
}

void CheckResend(mxml_node_t* root, XMLHelper::CompressionMethod method)
{
    const std::string before = SavedText(root);
    // Mini-XML reads some names it cannot write back readably (such as
    // "<&amp;a"); those trees are out of this check.
    mxml_node_t* reloaded = XMLHelper::LoadFromString(before.c_str());
    if (!reloaded)
        return;
    mxmlDelete(reloaded);
    MemoryConnection out{std::string()};
    mxml_node_t* copy = XMLHelper::DuplicateTree(root, nullptr);
    try {
        XMLHelper::SendXMLToConnection(&out, 0, method, copy, nullptr);
    } catch (const HierarchicalException&) {
        return;  // too large to send
    }
    FUZZ_CHECK(copy == nullptr);
    MemoryConnection in(out.Sent());
    mxml_node_t* again = XMLHelper::ReceiveXMLFromConnection(&in, 0, nullptr);
    FUZZ_CHECK(again != nullptr);
    XMLHelper::CleanupWhiteSpace(again);  // the indentation of the save format
    FUZZ_CHECK(SavedText(again) == before);
    mxmlDelete(again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // The escape reverses exactly (up to the first zero byte, as C text).
    const std::string text(bytes.c_str());
    std::string escaped;
    XMLHelper::EscapeLowAscii(text.c_str(), escaped);
    FUZZ_CHECK(!XMLHelper::HasLowAscii(escaped.c_str()) || escaped.find('\x7f') != std::string::npos);
    XMLHelper::UnescapeLowAscii(escaped);
    FUZZ_CHECK(escaped == text);

    MemoryConnection connection(bytes);
    for (int i = 0; i < kMaxDocuments; ++i) {
        mxml_node_t* root = nullptr;
        try {
            root = XMLHelper::ReceiveXMLFromConnection(&connection, 0, nullptr);
        } catch (const HierarchicalException& e) {
            FUZZ_CHECK(!e.Levels().empty());
            FUZZ_CHECK(e.Levels().back().classCode == kClassXML);
            break;
        }
        if (!root)
            continue;
        XMLHelper::CleanupWhiteSpace(root);
        CheckResend(root, XMLHelper::kNoCompression);
        CheckResend(root, XMLHelper::kBZip2Compression);
        mxmlDelete(root);
    }
    return 0;
}
