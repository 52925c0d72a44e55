// XMLHelper: saving and loading documents, the message frame and bzip2
// bodies. Frame layout and limits: see xmlhelper.h.

#include <bzlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#ifdef __GLIBC__
#include <stdio_ext.h>
#endif
#include <memory>
#include <mutex>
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
// Bodies up to this size are sent in one piece with their header.
constexpr size_t kOneSendBodyMax = 64 * 1024;
// Pieces of a received body: the first is small, each later one as large
// as what arrived so far, at most kBodyChunk (also the most read with one
// time-out). Memory follows the bytes that arrive, not the announced length.
constexpr uint64_t kFirstBodyChunk = 16 * 1024;
constexpr uint64_t kBodyChunk = 256 * 1024;
// Budget taken for a bzip2 decompressor (blocks of up to 900,000 bytes).
constexpr uint64_t kBZip2DecompressorBytes = 4 * 1024 * 1024;
// The tree estimate is taken from the budget in steps of this size.
constexpr uint64_t kTreeBudgetStep = 256 * 1024;
// Decompressed text handed to the parser at a time.
constexpr size_t kTextPiece = 64 * 1024;
// Mini-XML grows its token buffer by 1 KiB steps, so one long token costs
// time quadratic in its length. A received text run is therefore cut by a
// marker comment every kTextRun bytes and joined again after the parse;
// markup (names, attribute values, comments, CDATA, declarations) longer
// than kMaxMarkupBytes refuses the message.
constexpr size_t kTextRun = 64 * 1024;
constexpr uint64_t kMaxMarkupBytes = 1024 * 1024;
constexpr const char* kSplitMarker = "<!--wimbrel split-->";
constexpr const char* kSplitMarkerName = "!--wimbrel split--";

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

mxml_node_t* FirstDocument(NodeHolder holder);
bool HoldsTextBeyondUnicode(mxml_node_t* top);

// The holder of loaded nodes: a name no closing tag of a text can match.
constexpr const char* kHolderName = "wimbrel holder";

void IgnoreXMLError(const char*) {}

// Mini-XML keeps these settings per thread.
void PrepareMiniXML()
{
    mxmlSetErrorCallback(IgnoreXMLError);
    mxmlSetWrapMargin(0);
}

bool IsDocumentNode(mxml_node_t* node)
{
    // Asked for every element saved and each of its parents: the first
    // character settles nearly all.
    const char* name = mxmlGetType(node) == MXML_ELEMENT ? mxmlGetElement(node) : nullptr;
    return name && name[0] == '?' && std::strncmp(name, "?xml", 4) == 0;
}

// Where the indent of a depth starts in kIndents: each is a line feed,
// `depth` tabs and a null, one after the other.
constexpr size_t IndentAt(int depth)
{
    return static_cast<size_t>(depth) * static_cast<size_t>(depth + 3) / 2;
}

// Made by the compiler: nothing to build at the first save of a process.
constexpr auto kIndents = [] {
    std::array<char, IndentAt(kMaxIndent + 1)> rows{};
    for (int depth = 0; depth <= kMaxIndent; ++depth) {
        rows[IndentAt(depth)] = '\n';
        for (int tab = 1; tab <= depth; ++tab)
            rows[IndentAt(depth) + static_cast<size_t>(tab)] = '\t';
    }
    return rows;
}();

// A line feed and `depth` tabs, for every depth.
const char* Indent(int depth)
{
    return kIndents.data() + IndentAt(depth > kMaxIndent ? kMaxIndent : depth);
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

// Whether a tree is made of elements without attributes and opaque text
// only, with a document node at most at its top (what every message is):
// the writer below saves it as Mini-XML does with SaveWhitespace, faster.
bool IsPlainTree(mxml_node_t* top)
{
    for (mxml_node_t* node = top; node; node = mxmlWalkNext(node, top, MXML_DESCEND)) {
        if (mxmlGetType(node) == MXML_OPAQUE)
            continue;
        if (mxmlGetType(node) != MXML_ELEMENT || mxmlElementGetAttrCount(node) > 0)
            return false;
        const char* name = mxmlGetElement(node);
        if (!name || !*name || ((name[0] == '!' || name[0] == '?') && !(node == top && IsDocumentNode(node))))
            return false;
    }
    return true;
}

// Text as Mini-XML writes it: the four characters it names by entities.
void AppendEscapedText(std::string& out, const char* text)
{
    if (!text)
        return;
    const char* start = text;
    for (const char* at = text; *at; ++at) {
        const char* entity = nullptr;
        switch (*at) {
        case '&': entity = "&amp;"; break;
        case '<': entity = "&lt;"; break;
        case '>': entity = "&gt;"; break;
        case '"': entity = "&quot;"; break;
        default: continue;
        }
        out.append(start, static_cast<size_t>(at - start));
        out += entity;
        start = at + 1;
    }
    out += start;
}

// Writes a plain tree (IsPlainTree) as Mini-XML does with SaveWhitespace:
// the document node as "<?xml ...?>", each other element after its indent,
// "<name />" when empty, its closing tag after an indent when its first
// child is an element; a line feed at the end unless the text ends in one.
void WritePlainTree(mxml_node_t* top, std::string& out)
{
    int depth = 0;  // elements other than the document node above node
    mxml_node_t* node = top;
    while (node) {
        mxml_node_t* first = mxmlGetFirstChild(node);
        if (mxmlGetType(node) == MXML_OPAQUE) {
            AppendEscapedText(out, mxmlGetOpaque(node));
            first = nullptr;
        } else if (IsDocumentNode(node)) {
            out += '<';
            out += mxmlGetElement(node);
            out += '>';
        } else {
            out += Indent(depth);
            out += '<';
            out += mxmlGetElement(node);
            out += first ? ">" : " />";
            if (first)
                ++depth;
        }
        if (first) {
            node = first;
            continue;
        }
        // On to the next sibling, closing the elements left on the way up.
        while (node && node != top) {
            if (mxml_node_t* next = mxmlGetNextSibling(node)) {
                node = next;
                break;
            }
            node = mxmlGetParent(node);
            if (node && !IsDocumentNode(node)) {
                --depth;
                mxml_node_t* child = mxmlGetFirstChild(node);
                if (child && mxmlGetType(child) == MXML_ELEMENT)
                    out += Indent(depth);
                out += "</";
                out += mxmlGetElement(node);
                out += '>';
            }
        }
        if (node == top)
            break;
    }
    if (out.empty() || out.back() != '\n')
        out += '\n';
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

// Memory of the messages being received, shared by every receiver of the
// process. A message takes what it needs as its body arrives and as its tree
// grows; when the budget is spent it waits for others to give some back,
// and is refused when that does not happen in time or cannot ever happen.
class ReceiveBudget {
public:
    static ReceiveBudget& Get()
    {
        static ReceiveBudget budget;
        return budget;
    }

    void SetLimit(uint64_t bytes)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mLimit = bytes;
        mChanged.notify_all();
    }

    uint64_t Limit()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLimit;
    }

    uint64_t Used()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mUsed;
    }

    // Takes bytes for a message that holds `held` already.
    bool Take(uint64_t bytes, uint64_t held, unsigned int seconds)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        const auto fits = [&] { return mUsed + bytes <= mLimit; };
        if (held + bytes > mLimit)
            return false;
        if (!mChanged.wait_for(lock, std::chrono::seconds(seconds), fits))
            return false;
        mUsed += bytes;
        return true;
    }

    void Give(uint64_t bytes)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mUsed -= bytes;
        mChanged.notify_all();
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    uint64_t mLimit = kXMLDefaultReceiveBudget;
    uint64_t mUsed = 0;
};

// What one message holds of the budget; given back when it goes.
class BudgetHold {
public:
    BudgetHold() = default;
    ~BudgetHold()
    {
        if (mHeld)
            ReceiveBudget::Get().Give(mHeld);
    }
    BudgetHold(const BudgetHold&) = delete;
    BudgetHold& operator=(const BudgetHold&) = delete;

    bool Take(uint64_t bytes)
    {
        if (!ReceiveBudget::Get().Take(bytes, mHeld, kXMLBodyReadTimeout))
            return false;
        mHeld += bytes;
        return true;
    }

private:
    uint64_t mHeld = 0;
};

// A message refused for its size: the peer is cut off.
[[noreturn]] void Refuse(CNetConnection* connection, int limit)
{
    connection->Disconnect();
    throw ContextualException(kClassXML, kXMLWhatTooLarge, kXMLWhenReceive, limit);
}

// Receives a body of `length` bytes into pieces taken from the budget.
void ReceiveBody(CNetConnection* connection, uint64_t length, BudgetHold& hold, std::vector<std::string>& pieces)
{
    uint64_t received = 0;
    while (received < length) {
        const uint64_t size = std::min(length - received, std::clamp(received, kFirstBodyChunk, kBodyChunk));
        if (!hold.Take(size))
            Refuse(connection, kXMLTooLargeForBudget);
        std::string& piece = pieces.emplace_back(static_cast<size_t>(size), '\0');
        // One time-out for the whole piece: a connection that hands over a
        // few bytes at a time (a TLS record each) does not restart it.
        const auto pieceEnd = std::chrono::steady_clock::now() + std::chrono::seconds(kXMLBodyReadTimeout);
        size_t filled = 0;
        while (filled < piece.size()) {
            const auto left = std::chrono::ceil<std::chrono::seconds>(pieceEnd - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                throw ContextualException(kClassNet, kNetWhatTimedOut, kNetWhenReceive, ETIMEDOUT);
            unsigned int count = static_cast<unsigned int>(piece.size() - filled);
            connection->ReceiveData(piece.data() + filled, count, static_cast<unsigned int>(left.count()));
            if (count == 0)
                ThrowXML(kXMLWhatBadLength, kXMLWhenReceive);
            filled += count;
        }
        received += size;
    }
}

// Copies received text and puts a split marker into every long text run,
// where the parser is between characters: outside markup, not inside an
// entity reference, not before a UTF-8 continuation byte.
class TextSplitter {
public:
    explicit TextSplitter(bool limitMarkup = true) : mLimitMarkup(limitMarkup) {}

    // Appends the bytes (with markers) to out; false when a piece of markup
    // grows longer than kMaxMarkupBytes (when markup is limited).
    bool Feed(const char* bytes, size_t count, std::string& out)
    {
        out.reserve(out.size() + count + 64);
        for (size_t i = 0; i < count; ++i) {
            const char c = bytes[i];
            if (mState == kText) {
                if (c == '<') {
                    mState = kOpen;
                    mLead.clear();
                    mMarkup = 0;
                    mRun = 0;
                    mEntity = false;
                } else {
                    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
                    if (mRun >= kTextRun && !mEntity && !continuation) {
                        out += kSplitMarker;
                        mRun = 0;
                    }
                    ++mRun;
                    if (c == '&')
                        mEntity = true;
                    else if (c == ';')
                        mEntity = false;
                }
                out += c;
                continue;
            }
            out += c;
            if (++mMarkup > kMaxMarkupBytes && mLimitMarkup)
                return false;
            switch (mState) {
            case kOpen:
                Classify(c);
                break;
            case kTag:
                if (mQuote != 0) {
                    if (c == mQuote)
                        mQuote = 0;
                } else if (c == '>') {
                    mState = kText;
                } else if (c == '=') {
                    mAfterEquals = true;
                } else if (mAfterEquals && (c == '"' || c == '\'')) {
                    mQuote = c;
                    mAfterEquals = false;
                } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                    mAfterEquals = false;
                }
                break;
            case kComment: EndsWith(c, "-->"); break;
            case kCData: EndsWith(c, "]]>"); break;
            case kInstruction: EndsWith(c, "?>"); break;
            case kDeclaration:
                if (c == '>')
                    mState = kText;
                break;
            case kText: break;
            }
        }
        return true;
    }

private:
    enum State { kText, kOpen, kTag, kComment, kCData, kInstruction, kDeclaration };

    // The first characters after '<' tell the kind of markup.
    void Classify(char c)
    {
        mLead += c;
        mTail.clear();
        if (mLead == "?") {
            mState = kInstruction;
        } else if (mLead == "!--") {
            mState = kComment;
        } else if (mLead == "![CDATA[") {
            mState = kCData;
        } else if (mLead[0] == '!') {
            const std::string comment = "!--", cdata = "![CDATA[";
            const bool maybe = comment.compare(0, mLead.size(), mLead) == 0 || cdata.compare(0, mLead.size(), mLead) == 0;
            if (!maybe)
                mState = c == '>' ? kText : kDeclaration;
        } else {
            mState = kTag;
            mQuote = 0;
            mAfterEquals = false;
            if (c == '>')
                mState = kText;
        }
    }

    void EndsWith(char c, const char* terminator)
    {
        mTail += c;
        const size_t n = std::strlen(terminator);
        if (mTail.size() > n)
            mTail.erase(0, mTail.size() - n);
        if (mTail == terminator)
            mState = kText;
    }

    const bool mLimitMarkup;
    State mState = kText;
    std::string mLead;
    std::string mTail;
    uint64_t mMarkup = 0;
    size_t mRun = 0;
    bool mEntity = false;
    char mQuote = 0;
    bool mAfterEquals = false;
};

bool IsSplitMarker(mxml_node_t* node)
{
    return node && mxmlGetType(node) == MXML_ELEMENT && std::strcmp(mxmlGetElement(node), kSplitMarkerName) == 0;
}

// Joins the text runs the markers cut, in one pass.
void JoinSplitText(mxml_node_t* top)
{
    for (mxml_node_t* node = top; node; node = mxmlWalkNext(node, top, MXML_DESCEND)) {
        if (mxmlGetType(node) != MXML_OPAQUE || !IsSplitMarker(mxmlGetNextSibling(node)))
            continue;
        std::string joined = mxmlGetOpaque(node);
        mxml_node_t* next = mxmlGetNextSibling(node);
        while (IsSplitMarker(next)) {
            mxml_node_t* piece = mxmlGetNextSibling(next);
            mxmlDelete(next);
            next = nullptr;
            if (piece && mxmlGetType(piece) == MXML_OPAQUE) {
                joined += mxmlGetOpaque(piece);
                next = mxmlGetNextSibling(piece);
                mxmlDelete(piece);
            }
        }
        mxmlSetOpaque(node, joined.c_str());
    }
}

// The text of a received body, read in order: the body itself, or its bzip2
// stream decompressed a piece at a time. Failures are kept, not thrown, as
// the reader runs inside the XML parser.
class BodyText {
public:
    BodyText(const std::vector<std::string>& pieces, bool bzip2, uint64_t maxText)
        : mPieces(pieces), mBZip2(bzip2), mMaxText(maxText)
    {
        if (mBZip2) {
            mDecompressor = std::make_unique<BZip2Decompressor>();
            NextInput();
        }
    }

    // Up to `size` bytes of text; 0 at the end or after a failure.
    size_t Read(char* out, size_t size)
    {
        if (mFailure || mEnded || size == 0)
            return 0;
        const size_t count = mBZip2 ? Decompress(out, size) : Copy(out, size);
        mProduced += count;
        if (mProduced > mMaxText)
            Fail(kXMLWhatTooLarge);
        return mFailure ? 0 : count;
    }

    // Reads to the end, so that a bad or oversized stream is known.
    void Drain()
    {
        if (mEnded || mFailure)
            return;
        std::vector<char> scratch(kTextPiece);
        while (Read(scratch.data(), scratch.size()) > 0) {
        }
    }

    int Failure() const { return mFailure; }

private:
    size_t Copy(char* out, size_t size)
    {
        while (mPiece < mPieces.size() && mOffset == mPieces[mPiece].size()) {
            ++mPiece;
            mOffset = 0;
        }
        if (mPiece == mPieces.size()) {
            mEnded = true;
            return 0;
        }
        const std::string& piece = mPieces[mPiece];
        const size_t count = std::min(size, piece.size() - mOffset);
        std::memcpy(out, piece.data() + mOffset, count);
        mOffset += count;
        return count;
    }

    size_t Decompress(char* out, size_t size)
    {
        bz_stream* stream = mDecompressor->get();
        stream->next_out = out;
        stream->avail_out = static_cast<unsigned int>(std::min<size_t>(size, UINT_MAX));
        for (;;) {
            const unsigned int before = stream->avail_out;
            const int rc = BZ2_bzDecompress(stream);
            const size_t produced = before - stream->avail_out;
            if (rc == BZ_STREAM_END) {
                mEnded = true;
                return static_cast<size_t>(stream->next_out - out);
            }
            if (rc != BZ_OK) {
                Fail(kXMLWhatBadCompression);
                return 0;
            }
            if (stream->avail_out == 0)
                return size;
            if (stream->avail_in == 0 && !NextInput()) {
                if (produced == 0 && stream->next_out == out) {
                    Fail(kXMLWhatBadCompression);  // the stream stops short
                    return 0;
                }
                return static_cast<size_t>(stream->next_out - out);
            }
        }
    }

    bool NextInput()
    {
        bz_stream* stream = mDecompressor->get();
        while (mPiece < mPieces.size()) {
            const std::string& piece = mPieces[mPiece++];
            if (piece.empty())
                continue;
            stream->next_in = const_cast<char*>(piece.data());
            stream->avail_in = static_cast<unsigned int>(piece.size());
            return true;
        }
        return false;
    }

    void Fail(int what)
    {
        if (!mFailure)
            mFailure = what;
    }

    const std::vector<std::string>& mPieces;
    const bool mBZip2;
    const uint64_t mMaxText;
    std::unique_ptr<BZip2Decompressor> mDecompressor;
    size_t mPiece = 0;
    size_t mOffset = 0;
    uint64_t mProduced = 0;
    bool mEnded = false;
    int mFailure = 0;
};

// The parse of a message whose records a taker takes. Every node is kept
// (retained), as a plain load would, except the records taken and the blank
// text between the records of the list that took the last one.
struct RecordOffer {
    mxml_node_t* holder;
    XMLRecordTaker* taker;
    mxml_node_t* takingList;
};

bool IsBlank(const char* text)
{
    for (; text && *text; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r')
            return false;
    return true;
}

void OfferRecord(mxml_node_t* node, mxml_sax_event_t event, void* data)
{
    auto* offer = static_cast<RecordOffer*>(data);
    if (event != MXML_SAX_ELEMENT_CLOSE) {
        const bool between = event == MXML_SAX_DATA && mxmlGetParent(node) == offer->takingList &&
                             mxmlGetType(node) == MXML_OPAQUE && IsBlank(mxmlGetOpaque(node));
        if (!between)
            mxmlRetain(node);  // unretained nodes are freed by the parser
        return;
    }
    mxml_node_t* list = mxmlGetParent(node);
    mxml_node_t* root = list ? mxmlGetParent(list) : nullptr;
    if (!root || mxmlGetParent(root) != offer->holder || IsSplitMarker(node))
        return;
    JoinSplitText(node);
    // Left in the tree, such text makes the whole message refused.
    if (HoldsTextBeyondUnicode(node))
        return;
    if (offer->taker->Take(list, node)) {
        offer->takingList = list;
        // The parser releases a closed element once more: it is then freed.
        mxmlRelease(node);
    }
}

// Feeds a message's text to the parser and bounds the tree it builds: the
// text ends at a zero byte (as a C string would), a byte 0xFE or 0xFF makes
// it not XML, and the tree estimate may not pass the receiver's limit nor
// what the budget gives.
class MessageReader {
public:
    MessageReader(BodyText& text, const XMLReceiveLimits& limits, BudgetHold& hold)
        : mText(text), mLimits(limits), mHold(hold)
    {
    }

    // Parses the whole text under holder; false when it is not well-formed.
    // With glibc the parser reads the text as it comes, through a stream of
    // this reader; elsewhere the checked text is gathered first and parsed
    // from memory. A taker is offered the records as they close.
    bool LoadUnder(mxml_node_t* holder, XMLRecordTaker* taker)
    {
        RecordOffer offer{holder, taker, nullptr};
#ifdef __GLIBC__
        cookie_io_functions_t functions{&MessageReader::Read, nullptr, nullptr, nullptr};
        FILE* file = fopencookie(this, "r", functions);
        if (!file)
            ThrowXML(kWhatOther, kXMLWhenReceive);
        // Only this thread reads the stream: no lock per character.
        __fsetlocking(file, FSETLOCKING_BYCALLER);
        PrepareMiniXML();
        const bool loaded =
            (taker ? mxmlSAXLoadFile(holder, file, MXML_OPAQUE_CALLBACK, &OfferRecord, &offer)
                   : mxmlLoadFile(holder, file, MXML_OPAQUE_CALLBACK)) != nullptr;
        std::fclose(file);
        return loaded;
#else
        std::string text;
        std::vector<char> buffer(kTextPiece);
        while (const size_t count = ReadText(buffer.data(), buffer.size()))
            text.append(buffer.data(), count);
        if (Failure() || mNotXML)
            return false;
        PrepareMiniXML();
        return (taker ? mxmlSAXLoadString(holder, text.c_str(), MXML_OPAQUE_CALLBACK, &OfferRecord, &offer)
                      : mxmlLoadString(holder, text.c_str(), MXML_OPAQUE_CALLBACK)) != nullptr;
#endif
    }

    bool NotXML() const { return mNotXML; }
    int Failure() const { return mFailure ? mFailure : mText.Failure(); }
    // The limit a message too large passed (the text's, unless the tree's or
    // the budget's).
    int TooLargeLimit() const { return mTooLarge ? mTooLarge : kXMLTooLargeText; }
    bool EndedEarly() const { return mEndedAtZero || mNotXML; }

private:
#ifdef __GLIBC__
    static ssize_t Read(void* cookie, char* buffer, size_t size)
    {
        return static_cast<ssize_t>(static_cast<MessageReader*>(cookie)->ReadText(buffer, size));
    }
#endif

    size_t ReadText(char* buffer, size_t size)
    {
        if (mQueued == mQueue.size()) {
            mQueue.clear();
            mQueued = 0;
            if (!Fill())
                return 0;
        }
        const size_t count = std::min(size, mQueue.size() - mQueued);
        std::memcpy(buffer, mQueue.data() + mQueued, count);
        mQueued += count;
        return count;
    }

    // The next piece of text into the queue; false at its end or on failure.
    bool Fill()
    {
        if (mEndedAtZero || mNotXML || mFailure)
            return false;
        mRaw.resize(kTextPiece);
        char* buffer = mRaw.data();
        size_t count = mText.Read(buffer, kTextPiece);
        for (size_t i = 0; i < count; ++i) {
            const unsigned char byte = static_cast<unsigned char>(buffer[i]);
            if (byte == 0) {
                mEndedAtZero = true;
                count = i;
                break;
            }
            if (byte >= 0xFE) {
                mNotXML = true;
                return false;
            }
        }
        XMLHelper::EstimateTreeSize(buffer, count, mEstimate, mAfterTagStart);
        if (mEstimate > mLimits.maxTreeSize) {
            mFailure = kXMLWhatTooLarge;
            mTooLarge = kXMLTooLargeTree;
            return false;
        }
        while (mCharged < mEstimate) {
            if (!mHold.Take(kTreeBudgetStep)) {
                mFailure = kXMLWhatTooLarge;
                mTooLarge = kXMLTooLargeForBudget;
                return false;
            }
            mCharged += kTreeBudgetStep;
        }
        if (!mSplitter.Feed(buffer, count, mQueue)) {
            mFailure = kXMLWhatTooLarge;
            mTooLarge = kXMLTooLargeText;
            return false;
        }
        return count > 0;
    }

    BodyText& mText;
    const XMLReceiveLimits& mLimits;
    BudgetHold& mHold;
    TextSplitter mSplitter;
    std::vector<char> mRaw;
    std::string mQueue;
    size_t mQueued = 0;
    uint64_t mEstimate = 0;
    bool mAfterTagStart = false;
    uint64_t mCharged = 0;
    bool mEndedAtZero = false;
    bool mNotXML = false;
    int mFailure = 0;
    int mTooLarge = 0;
};

// Parses a received body under a holder: the holder, or null when the text
// is not well-formed XML. Throws for a bad or oversized message.
NodeHolder ParseBody(CNetConnection* connection, const std::vector<std::string>& pieces, bool bzip2,
                     const XMLReceiveLimits& limits, BudgetHold& hold, XMLRecordTaker* taker)
{
    if (!bzip2 && pieces.size() == 1) {
        // A small plain body (one piece) is parsed where it lies.
        const std::string& body = pieces.front();
        const size_t length = std::strlen(body.c_str());
        uint64_t estimate = 0;
        bool afterTagStart = false;
        XMLHelper::EstimateTreeSize(body.c_str(), length, estimate, afterTagStart);
        if (length > limits.maxTextSize)
            Refuse(connection, kXMLTooLargeText);
        if (estimate > limits.maxTreeSize)
            Refuse(connection, kXMLTooLargeTree);
        if (!hold.Take(estimate))
            Refuse(connection, kXMLTooLargeForBudget);
        PrepareMiniXML();
        return NodeHolder(XMLHelper::LoadUnderHolder(body.c_str()));
    }
    if (bzip2 && !hold.Take(kBZip2DecompressorBytes))
        Refuse(connection, kXMLTooLargeForBudget);
    BodyText text(pieces, bzip2, std::min(limits.maxTextSize, kMaxXMLDecompressedSize));
    MessageReader reader(text, limits, hold);
    NodeHolder holder(mxmlNewElement(MXML_NO_PARENT, kHolderName));
    if (!holder)
        ThrowXML(kWhatOther, kXMLWhenReceive);
    const bool loaded = reader.LoadUnder(holder.get(), taker);
    if (!reader.Failure())
        text.Drain();  // a bad or oversized stream is reported whatever the parser made of its start
    switch (reader.Failure()) {
    case 0:
        break;
    case kXMLWhatTooLarge:
        Refuse(connection, reader.TooLargeLimit());
    default:
        ThrowXML(reader.Failure(), kXMLWhenReceive);
    }
    if (!loaded || reader.NotXML())
        return nullptr;
    JoinSplitText(holder.get());
    if (HoldsTextBeyondUnicode(holder.get()))
        return nullptr;
    return holder;
}

}  // namespace

bool XMLHelper::SaveToString(mxml_node_t* document, std::string& text)
{
    if (!document)
        return false;
    if (IsPlainTree(document)) {
        text.clear();
        WritePlainTree(document, text);
    } else if (!SaveToStringByMiniXML(document, text)) {
        return false;
    }
    // Mini-XML drops a raw U+FEFF anywhere in what it reads (as a byte order
    // mark), so a U+FEFF held in text or an attribute is written as a
    // character reference; it can appear nowhere else.
    static constexpr char kZeroWidthNoBreakSpace[] = "\xEF\xBB\xBF";
    for (size_t at = text.find(kZeroWidthNoBreakSpace); at != std::string::npos;
         at = text.find(kZeroWidthNoBreakSpace, at))
        text.replace(at, 3, "&#xFEFF;");
    return true;
}

bool XMLHelper::SaveToStringByMiniXML(mxml_node_t* document, std::string& text)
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
    return FirstDocument(NodeHolder(LoadUnderHolder(text)));
}

namespace {

bool NameStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool NameChar(char c)
{
    return NameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':';
}

// The length of the UTF-8 sequence at `at` that the parser keeps as it
// comes (a code point past ASCII in its shortest form, neither a surrogate
// nor U+FEFF, which it drops as a byte-order mark); 0 for any other bytes.
size_t KeptSequence(const unsigned char* at)
{
    size_t length = 0;
    uint32_t code = 0;
    if (at[0] >= 0xC2 && at[0] <= 0xDF) {
        length = 2;
        code = at[0] & 0x1Fu;
    } else if (at[0] >= 0xE0 && at[0] <= 0xEF) {
        length = 3;
        code = at[0] & 0x0Fu;
    } else if (at[0] >= 0xF0 && at[0] <= 0xF4) {
        length = 4;
        code = at[0] & 0x07u;
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((at[i] & 0xC0) != 0x80)
            return 0;
        code = code << 6 | (at[i] & 0x3Fu);
    }
    const uint32_t least = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) || code == 0xFEFF)
        return 0;
    return length;
}

// The nodes Mini-XML's parser puts under a holder for a text as the tree
// writers write it (the declaration, elements without attributes, text of
// tabs, line feeds, printable characters and the four named entities,
// blanks around the root), made directly; null for any other text.
NodeHolder LoadWrittenUnderHolder(const char* text)
{
    static constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    constexpr size_t kDeclarationLength = sizeof kDeclaration - 1;
    if (std::strncmp(text, kDeclaration, kDeclarationLength) != 0)
        return nullptr;
    NodeHolder holder(mxmlNewElement(MXML_NO_PARENT, kHolderName));
    // Under a parent the declaration is left empty.
    if (!holder || !mxmlNewElement(holder.get(), "?xml version=\"1.0\" encoding=\"UTF-8\"?"))
        return nullptr;
    mxml_node_t* parent = holder.get();
    bool rootClosed = false;
    std::string run;
    std::string name;
    for (const char* at = text + kDeclarationLength; *at;) {
        if (*at != '<') {
            run.clear();
            const char* start = at;
            while (*at && *at != '<') {
                const char c = *at;
                if (c == '&') {
                    static constexpr std::pair<const char*, char> kEntities[] = {
                        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
                    const auto* entity = std::find_if(std::begin(kEntities), std::end(kEntities),
                                                      [at](const auto& e) { return StartsWith(at, e.first); });
                    if (entity == std::end(kEntities))
                        return nullptr;
                    run += entity->second;
                    at += std::strlen(entity->first);
                } else if (static_cast<unsigned char>(c) >= 0x80) {
                    const size_t length = KeptSequence(reinterpret_cast<const unsigned char*>(at));
                    if (length == 0)
                        return nullptr;
                    run.append(at, length);
                    at += length;
                } else if (c >= ' ' || c == '\t' || c == '\n') {
                    // The plain characters up to the next markup, entity or byte past ASCII, at once.
                    const char* plain = at + 1;
                    while (*plain != '<' && *plain != '&' &&
                           ((*plain >= ' ' && static_cast<unsigned char>(*plain) < 0x80) || *plain == '\t' ||
                            *plain == '\n'))
                        ++plain;
                    run.append(at, static_cast<size_t>(plain - at));
                    at = plain;
                } else {
                    return nullptr;
                }
            }
            if (static_cast<size_t>(at - start) >= kTextRun)
                return nullptr;
            if (parent == holder.get()) {
                // Around the root only blanks; those after it make no node.
                if (!IsBlank(run.c_str()) || (rootClosed && *at))
                    return nullptr;
                if (rootClosed)
                    continue;
            }
            if (!mxmlNewOpaque(parent, run.c_str()))
                return nullptr;
            continue;
        }
        const bool closing = at[1] == '/';
        at += closing ? 2 : 1;
        const char* start = at;
        if (!NameStart(*at))
            return nullptr;
        while (NameChar(*at))
            ++at;
        name.assign(start, static_cast<size_t>(at - start));
        if (closing) {
            if (*at != '>' || parent == holder.get() || name != mxmlGetElement(parent))
                return nullptr;
            ++at;
            parent = mxmlGetParent(parent);
            rootClosed = parent == holder.get();
            continue;
        }
        if (rootClosed)
            return nullptr;
        const bool empty = StartsWith(at, " />");
        if (*at != '>' && !empty)
            return nullptr;
        at += empty ? 3 : 1;
        mxml_node_t* element = mxmlNewElement(parent, name.c_str());
        if (!element)
            return nullptr;
        if (!empty)
            parent = element;
        rootClosed = empty && parent == holder.get();
    }
    if (!rootClosed)
        return nullptr;
    return holder;
}

// The first document or element under a holder of loaded nodes; the rest
// goes with the holder.
mxml_node_t* FirstDocument(NodeHolder holder)
{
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

// Mini-XML turns a character reference beyond U+10FFFF into four bytes that
// are not UTF-8 (too large, or an overlong form when the high bits are cut)
// and that it refuses when they are read again; a tree holding such bytes in
// a text or an attribute value is taken as not well-formed.
bool BeyondUnicode(const char* text)
{
    for (const unsigned char* byte = reinterpret_cast<const unsigned char*>(text); text && *byte; ++byte)
        if (*byte >= 0xF5 || (*byte == 0xF4 && byte[1] >= 0x90) || (*byte == 0xF0 && byte[1] < 0x90))
            return true;
    return false;
}

bool HoldsTextBeyondUnicode(mxml_node_t* top)
{
    for (mxml_node_t* node = top; node; node = mxmlWalkNext(node, top, MXML_DESCEND)) {
        if (mxmlGetType(node) == MXML_OPAQUE && BeyondUnicode(mxmlGetOpaque(node)))
            return true;
        if (mxmlGetType(node) != MXML_ELEMENT)
            continue;
        for (int index = 0; index < mxmlElementGetAttrCount(node); ++index) {
            const char* name = nullptr;
            if (BeyondUnicode(mxmlElementGetAttrByIndex(node, index, &name)))
                return true;
        }
    }
    return false;
}

}  // namespace

mxml_node_t* XMLHelper::LoadUnderHolder(const char* text)
{
    if (!text)
        return nullptr;
    // Most texts are the tree writers' own, whose nodes are made without
    // the parser.
    if (NodeHolder holder = LoadWrittenUnderHolder(text))
        return holder.release();
    return LoadUnderHolderByMiniXML(text);
}

mxml_node_t* XMLHelper::LoadUnderHolderByMiniXML(const char* text)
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
    mxml_node_t* holder = mxmlNewElement(MXML_NO_PARENT, kHolderName);
    if (!holder)
        return nullptr;
    // Long text runs are cut and joined as in received messages, so that
    // the parse stays linear; markup is not limited here.
    const size_t length = std::strlen(text);
    std::string split;
    if (length > kTextRun) {
        TextSplitter splitter(false);
        splitter.Feed(text, length, split);
        text = split.c_str();
    }
    if (!mxmlLoadString(holder, text, MXML_OPAQUE_CALLBACK)) {
        mxmlDelete(holder);
        return nullptr;
    }
    if (!split.empty())
        JoinSplitText(holder);
    if (HoldsTextBeyondUnicode(holder)) {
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
    std::string text;
    ExceptionGuard(kClassXML, kXMLWhenSend, [&] {
        // The tree is freed before the send: a peer that reads slowly holds
        // only what is still to go, and a result list costs about ten times
        // more as a tree than as text.
        const bool saved = SaveToString(document.get(), text);
        document.reset();
        if (!saved)
            ThrowXML(kWhatOther, kXMLWhenSend);
    });
    SendTextToConnection(connection, timeout, method, text);
}

void XMLHelper::SendTextToConnection(CNetConnection* connection, int timeout, CompressionMethod method,
                                     std::string& text)
{
    ExceptionGuard(kClassXML, kXMLWhenSend, [&] {
        if (text.size() > kMaxXMLDecompressedSize)
            ThrowXML(kXMLWhatTooLarge, kXMLWhenSend);
        char header[kXMLHeaderBufferSize];
        std::string compressed;
        const bool useCompressed =
            Compress(method, text.data(), static_cast<unsigned int>(text.size()), compressed, header);
        // The plain text once compressed is freed before the send.
        if (useCompressed)
            std::string().swap(text);
        const std::string& body = useCompressed ? compressed : text;
        if (body.size() > kMaxXMLBodySize)
            ThrowXML(kXMLWhatTooLarge, kXMLWhenSend);
        const unsigned int seconds = timeout > 0 ? static_cast<unsigned int>(timeout) : 0;
        const size_t headerLength = std::strlen(header);
        if (body.size() <= kOneSendBodyMax) {
            // A small message goes in one send: the peer gets it whole, in
            // one wake-up, instead of its header line first.
            std::string frame;
            frame.reserve(headerLength + body.size());
            frame.append(header, headerLength).append(body);
            connection->SendData(frame.data(), static_cast<unsigned int>(frame.size()), seconds);
            return;
        }
        connection->SendData(header, static_cast<unsigned int>(headerLength), seconds);
        connection->SendData(body.data(), static_cast<unsigned int>(body.size()), seconds);
    });
    std::string().swap(text);
}

mxml_node_t* XMLHelper::ReceiveXMLFromConnection(CNetConnection* connection, int timeout, const char* headerLine,
                                                  const XMLReceiveLimits& limits, XMLRecordTaker* taker)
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
            // Over the limit, or more than the whole budget could ever give.
            if (static_cast<unsigned long long>(length) > std::min(limits.maxBodySize, kMaxXMLBodySize))
                Refuse(connection, kXMLTooLargeBody);
            if (static_cast<uint64_t>(length) > ReceiveBudget::Get().Limit())
                Refuse(connection, kXMLTooLargeForBudget);
            BudgetHold hold;
            std::vector<std::string> pieces;
            ReceiveBody(connection, static_cast<uint64_t>(length), hold, pieces);
            const bool bzip2 = StartsWith(header.c_str(), kBZip2Prefix);
            mxml_node_t* document = FirstDocument(ParseBody(connection, pieces, bzip2, limits, hold, taker));
            return ExtractRoot(document);
        });
    } catch (HierarchicalException& e) {
        if (e.Levels().empty() || e.Levels().front().classCode != kClassXML)
            e.AddLevel(kClassXML, kWhatOther, kXMLWhenReceive, 0, static_cast<const std::string*>(nullptr));
        throw;
    }
}

void XMLHelper::SetReceiveBudget(uint64_t bytes)
{
    ReceiveBudget::Get().SetLimit(bytes);
}

uint64_t XMLHelper::ReceiveBudgetInUse()
{
    return ReceiveBudget::Get().Used();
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

void XMLHelper::EstimateTreeSize(const char* text, size_t length, uint64_t& estimate, bool& afterTagStart)
{
    estimate += length;
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        if (c == '/' && afterTagStart)
            estimate -= kXMLTreeBytesPerTag - kXMLTreeBytesPerClosingTag;
        else if (c == '<')
            estimate += kXMLTreeBytesPerTag;
        else if (c == '=')
            estimate += kXMLTreeBytesPerAttribute;
        afterTagStart = c == '<';
    }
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
