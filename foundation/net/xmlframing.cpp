// XMLHelper: saving and loading documents, the message frame and bzip2
// bodies. Frame layout and limits: see xmlhelper.h.

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/exceptions.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"

namespace {

constexpr const char* kPlainPrefix = "xml ";
constexpr const char* kBZip2Prefix = "xml-bzip2 ";
constexpr const char* kHeaderStart = "xml";
// bzip2 parameters of message bodies: 300,000-byte blocks, work factor 30.
constexpr int kBZip2BlockSize = 3;
constexpr int kBZip2WorkFactor = 30;
// Tabs before an element are capped at this depth.
constexpr int kMaxIndent = 255;
// Largest piece of a body read with one time-out.
constexpr unsigned int kBodyChunk = 256 * 1024;

bool StartsWith(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

struct NodeDeleter {
    void operator()(mxml_node_t* node) const
    {
        if (node)
            mxmlDelete(node);
    }
};
using NodeHolder = std::unique_ptr<mxml_node_t, NodeDeleter>;

void IgnoreXMLError(const char*) {}

// Mini-XML keeps these settings per thread.
void PrepareMiniXML()
{
    mxmlSetErrorCallback(IgnoreXMLError);
    mxmlSetWrapMargin(0);
}

bool IsDocumentNode(mxml_node_t* node)
{
    const char* name = mxmlGetType(node) == MXML_ELEMENT ? mxmlGetElement(node) : nullptr;
    return name && StartsWith(name, "?xml");
}

// A line feed and `depth` tabs, for every depth.
const char* Indent(int depth)
{
    static const std::vector<std::string> indents = [] {
        std::vector<std::string> table;
        for (int depth = 0; depth <= kMaxIndent; ++depth)
            table.push_back("\n" + std::string(depth, '\t'));
        return table;
    }();
    return indents[depth > kMaxIndent ? kMaxIndent : depth].c_str();
}

// Whitespace rule of saved documents: a line feed and one tab per level
// below the root before every element, and before the closing tag of an
// element holding elements; elements whose first child is text stay on one line.
const char* SaveWhitespace(mxml_node_t* node, int where)
{
    if (mxmlGetType(node) != MXML_ELEMENT || IsDocumentNode(node))
        return nullptr;
    bool opensLevel = where == MXML_WS_BEFORE_OPEN;
    if (where == MXML_WS_BEFORE_CLOSE) {
        mxml_node_t* first = mxmlGetFirstChild(node);
        opensLevel = first && mxmlGetType(first) == MXML_ELEMENT;
    }
    if (!opensLevel)
        return nullptr;
    int depth = 0;
    for (mxml_node_t* parent = mxmlGetParent(node); parent && depth <= kMaxIndent; parent = mxmlGetParent(parent))
        if (!IsDocumentNode(parent))
            ++depth;
    return Indent(depth);
}

[[noreturn]] void ThrowXML(int what, int when)
{
    throw ContextualException(kClassXML, what, when, 0);
}

// The document to send: the tree, inside an element named rootName when
// that is not empty, in a new document.
mxml_node_t* DocumentForSending(mxml_node_t* tree, const char* rootName)
{
    if (tree && IsDocumentNode(tree))
        tree = XMLHelper::ExtractRoot(tree);
    mxml_node_t* document = XMLHelper::NewXML(nullptr);
    if (!tree)
        return document;
    if (mxmlGetParent(tree))
        mxmlRemove(tree);
    mxml_node_t* parent = document;
    if (rootName && *rootName)
        parent = mxmlNewElement(document, rootName);
    mxmlAdd(parent, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, tree);
    return document;
}

// Parses a header line: the body length after the first blank, and whether
// the body is compressed.
long long ParseHeaderLength(const std::string& line)
{
    if (!StartsWith(line.c_str(), kHeaderStart))
        ThrowXML(kXMLWhatBadHeader, kXMLWhenReceive);
    const size_t blank = line.find(' ');
    if (blank == std::string::npos || blank + 1 >= line.size())
        ThrowXML(kXMLWhatBadHeader, kXMLWhenReceive);
    errno = 0;
    long long length = std::strtoll(line.c_str() + blank + 1, nullptr, 10);
    if (errno == ERANGE && length > 0)
        length = LLONG_MAX;
    return length;
}

void ReceiveBody(CNetConnection* connection, std::string& body)
{
    size_t received = 0;
    while (received < body.size()) {
        const size_t left = body.size() - received;
        unsigned int length = left < kBodyChunk ? static_cast<unsigned int>(left) : kBodyChunk;
        connection->ReceiveData(body.data() + received, length, kXMLBodyReadTimeout);
        if (length == 0)
            ThrowXML(kXMLWhatBadLength, kXMLWhenReceive);
        received += length;
    }
}

class BZip2Decompressor {
public:
    BZip2Decompressor()
    {
        if (BZ2_bzDecompressInit(&mStream, 0, 0) != BZ_OK)
            ThrowXML(kXMLWhatBadCompression, kXMLWhenReceive);
    }
    ~BZip2Decompressor() { BZ2_bzDecompressEnd(&mStream); }
    BZip2Decompressor(const BZip2Decompressor&) = delete;
    BZip2Decompressor& operator=(const BZip2Decompressor&) = delete;

    bz_stream* operator->() { return &mStream; }
    bz_stream* get() { return &mStream; }

private:
    bz_stream mStream{};
};

class BZip2Compressor {
public:
    BZip2Compressor() { mReady = BZ2_bzCompressInit(&mStream, kBZip2BlockSize, 0, kBZip2WorkFactor) == BZ_OK; }
    ~BZip2Compressor()
    {
        if (mReady)
            BZ2_bzCompressEnd(&mStream);
    }
    BZip2Compressor(const BZip2Compressor&) = delete;
    BZip2Compressor& operator=(const BZip2Compressor&) = delete;

    bool Ready() const { return mReady; }
    bz_stream* operator->() { return &mStream; }
    bz_stream* get() { return &mStream; }

private:
    bz_stream mStream{};
    bool mReady = false;
};

// The bzip2 stream of text into output; false when it does not fit the
// room the frame allows (then the text goes plain).
bool CompressBZip2(const char* text, unsigned int length, std::string& output)
{
    BZip2Compressor compressor;
    if (!compressor.Ready())
        return false;
    output.assign(length / 10 + 1000, '\0');
    compressor->next_in = const_cast<char*>(text);
    compressor->avail_in = length;
    size_t produced = 0;
    for (;;) {
        compressor->next_out = output.data() + produced;
        compressor->avail_out = static_cast<unsigned int>(output.size() - produced);
        const int rc = BZ2_bzCompress(compressor.get(), compressor->avail_in ? BZ_RUN : BZ_FINISH);
        produced = output.size() - compressor->avail_out;
        if (rc == BZ_STREAM_END) {
            output.resize(produced);
            return true;
        }
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK)
            return false;
        if (compressor->avail_in == 0) {
            if (rc == BZ_RUN_OK)
                continue;  // all input taken: finish
            return false;  // the final flush does not fit
        }
        if (compressor->avail_out == 0)
            output.resize(output.size() * 2);
    }
}

}  // namespace

bool XMLHelper::SaveToString(mxml_node_t* document, std::string& text)
{
    if (!document)
        return false;
    PrepareMiniXML();
    char* saved = mxmlSaveAllocString(document, SaveWhitespace);
    if (!saved)
        return false;
    text.assign(saved);
    std::free(saved);
    return true;
}

mxml_node_t* XMLHelper::LoadFromString(const char* text)
{
    PrepareMiniXML();
    // Nodes after the first top-level one are freed with the holder.
    NodeHolder holder(LoadUnderHolder(text));
    if (!holder)
        return nullptr;
    // The declaration or the first element, past comments, a DOCTYPE and
    // processing instructions (elements named "!..." and "?...").
    mxml_node_t* first = mxmlGetFirstChild(holder.get());
    const auto isMarkup = [](mxml_node_t* node) {
        const char lead = mxmlGetElement(node)[0];
        return (lead == '!' || lead == '?') && !IsDocumentNode(node);
    };
    while (first && (mxmlGetType(first) != MXML_ELEMENT || isMarkup(first)))
        first = mxmlGetNextSibling(first);
    if (!first)
        return nullptr;
    mxmlRemove(first);
    if (IsDocumentNode(first)) {
        // Under a parent, Mini-XML leaves the declaration empty: what follows
        // it goes into the document.
        while (mxml_node_t* next = mxmlGetFirstChild(holder.get())) {
            mxmlRemove(next);
            mxmlAdd(first, MXML_ADD_AFTER, MXML_ADD_TO_PARENT, next);
        }
    }
    return first;
}

mxml_node_t* XMLHelper::LoadUnderHolder(const char* text)
{
    if (!text)
        return nullptr;
    // Bytes 0xFE and 0xFF never occur in UTF-8; Mini-XML takes them for a
    // byte-order mark even inside a document and decodes the rest as UTF-16.
    for (const char* byte = text; *byte; ++byte)
        if (static_cast<unsigned char>(*byte) >= 0xFE)
            return nullptr;
    // Mini-XML does not free what it built of a text that turns out not to be
    // well-formed; the holder does. The blank makes a name no tag can have.
    mxml_node_t* holder = mxmlNewElement(MXML_NO_PARENT, "wimbrel holder");
    if (!holder)
        return nullptr;
    if (!mxmlLoadString(holder, text, MXML_OPAQUE_CALLBACK)) {
        mxmlDelete(holder);
        return nullptr;
    }
    return holder;
}

void XMLHelper::SendXMLToConnection(CNetConnection* connection, int timeout, CompressionMethod method,
                                    mxml_node_t*& tree, const char* rootName)
{
    mxml_node_t* given = tree;
    tree = nullptr;
    NodeHolder document(DocumentForSending(given, rootName));
    ExceptionGuard(kClassXML, kXMLWhenSend, [&] {
        std::string text;
        if (!SaveToString(document.get(), text))
            ThrowXML(kWhatOther, kXMLWhenSend);
        if (text.size() > kMaxXMLDecompressedSize)
            ThrowXML(kXMLWhatTooLarge, kXMLWhenSend);
        char header[kXMLHeaderBufferSize];
        std::string compressed;
        const bool useCompressed =
            Compress(method, text.data(), static_cast<unsigned int>(text.size()), compressed, header);
        const std::string& body = useCompressed ? compressed : text;
        if (body.size() > kMaxXMLBodySize)
            ThrowXML(kXMLWhatTooLarge, kXMLWhenSend);
        const unsigned int seconds = timeout > 0 ? static_cast<unsigned int>(timeout) : 0;
        connection->SendData(header, static_cast<unsigned int>(std::strlen(header)), seconds);
        connection->SendData(body.data(), static_cast<unsigned int>(body.size()), seconds);
    });
}

mxml_node_t* XMLHelper::ReceiveXMLFromConnection(CNetConnection* connection, int timeout, const char* headerLine,
                                                  const XMLReceiveLimits& limits)
{
    try {
        return WithHierarchicalExceptions([&]() -> mxml_node_t* {
            std::string header;
            if (headerLine && *headerLine)
                header = headerLine;
            else
                connection->ReceiveLine(&header, timeout > 0 ? static_cast<unsigned int>(timeout) : 0,
                                        kXMLHeaderLineMax);
            const long long length = ParseHeaderLength(header);
            if (length < 1)
                ThrowXML(kXMLWhatBadLength, kXMLWhenReceive);
            const auto refuse = [&] {
                connection->Disconnect();
                ThrowXML(kXMLWhatTooLarge, kXMLWhenReceive);
            };
            if (static_cast<unsigned long long>(length) > std::min(limits.maxBodySize, kMaxXMLBodySize))
                refuse();
            std::string body(static_cast<size_t>(length), '\0');
            ReceiveBody(connection, body);

            std::string expanded;
            try {
                if (Decompress(header, body, expanded, limits))
                    body.swap(expanded);
            } catch (const HierarchicalException& e) {
                if (e.FindLevel(kClassXML, kXMLWhatTooLarge, 0, 0, nullptr))
                    connection->Disconnect();
                throw;
            }
            const size_t textLength = std::strlen(body.c_str());
            if (textLength > limits.maxTextSize || EstimateTreeSize(body.c_str(), textLength) > limits.maxTreeSize)
                refuse();
            mxml_node_t* document = LoadFromString(body.c_str());
            return ExtractRoot(document);
        });
    } catch (HierarchicalException& e) {
        if (e.Levels().empty() || e.Levels().front().classCode != kClassXML)
            e.AddLevel(kClassXML, kWhatOther, kXMLWhenReceive, 0, static_cast<const std::string*>(nullptr));
        throw;
    }
}

bool XMLHelper::IsXMLStreamHeaderLine(const char* line)
{
    if (!line)
        return false;
    const size_t length = std::strlen(line);
    return (StartsWith(line, kPlainPrefix) && length > std::strlen(kPlainPrefix)) ||
           (StartsWith(line, kBZip2Prefix) && length > std::strlen(kBZip2Prefix));
}

bool XMLHelper::Compress(CompressionMethod method, const char* text, unsigned int length, std::string& output,
                         char* header)
{
    if (method == kBZip2Compression && CompressBZip2(text, length, output)) {
        std::snprintf(header, kXMLHeaderBufferSize, "%s%zu\n", kBZip2Prefix, output.size());
        return true;
    }
    output.clear();
    std::snprintf(header, kXMLHeaderBufferSize, "%s%u\n", kPlainPrefix, length);
    return false;
}

uint64_t XMLHelper::EstimateTreeSize(const char* text, size_t length)
{
    uint64_t size = length;
    for (size_t i = 0; i < length; ++i) {
        if (text[i] == '<')
            size += kXMLTreeBytesPerTag;
        else if (text[i] == '=')
            size += kXMLTreeBytesPerAttribute;
    }
    return size;
}

bool XMLHelper::Decompress(const std::string& header, const std::string& body, std::string& output,
                           const XMLReceiveLimits& limits)
{
    if (!StartsWith(header.c_str(), kBZip2Prefix))
        return false;
    ExceptionGuard(kClassXML, kXMLWhenReceive, [&] {
        const uint64_t maxText = std::min(limits.maxTextSize, kMaxXMLDecompressedSize);
        if (body.size() > std::min(limits.maxBodySize, kMaxXMLBodySize))
            ThrowXML(kXMLWhatTooLarge, kXMLWhenReceive);
        // One byte over the limit tells a stream that ends at the limit from
        // one that goes on.
        const uint64_t cap = maxText + 1;
        uint64_t size = 10 * static_cast<uint64_t>(body.size()) + 10;
        output.assign(static_cast<size_t>(size < cap ? size : cap), '\0');

        BZip2Decompressor decompressor;
        decompressor->next_in = const_cast<char*>(body.data());
        decompressor->avail_in = static_cast<unsigned int>(body.size());
        size_t produced = 0;
        for (;;) {
            decompressor->next_out = output.data() + produced;
            decompressor->avail_out = static_cast<unsigned int>(output.size() - produced);
            const int rc = BZ2_bzDecompress(decompressor.get());
            produced = output.size() - decompressor->avail_out;
            if (rc == BZ_STREAM_END)
                break;
            if (rc != BZ_OK)
                ThrowXML(kXMLWhatBadCompression, kXMLWhenReceive);
            if (decompressor->avail_out == 0) {
                if (output.size() >= cap)
                    ThrowXML(kXMLWhatTooLarge, kXMLWhenReceive);
                size = 2 * static_cast<uint64_t>(output.size());
                output.resize(static_cast<size_t>(size < cap ? size : cap));
            } else if (decompressor->avail_in == 0) {
                ThrowXML(kXMLWhatBadCompression, kXMLWhenReceive);  // the stream stops short
            }
        }
        if (produced > maxText)
            ThrowXML(kXMLWhatTooLarge, kXMLWhenReceive);
        output.resize(produced);
    });
    return true;
}
