#pragma once
// XMLHelper: stateless functions over Mini-XML trees: the message frame that
// carries every document on a connection, bzip2 compression of frame bodies,
// document and element editing, and typed values in their wire text forms.
//
// Frame, one per document:
//   "xml <length>\n" or "xml-bzip2 <length>\n", then exactly <length> bytes:
//   the saved XML text, or its bzip2 stream.
// Each receiver says what it accepts (XMLReceiveLimits): the body's bytes,
// its XML text's bytes and an estimate of its parsed tree's memory. Servers
// take requests with kXMLServerRequestLimits; the client library takes a
// server's replies with kXMLServerReplyLimits; other receivers of results
// (the indexer from its crawler) with kXMLClientResultLimits (the default).
// A message over a limit is refused (what 4) and the connection disconnected.
//
// Memory: a body is kept in pieces allocated as its bytes arrive (never the
// announced length at once); a bzip2 body is decompressed piece by piece
// straight into the parser, so the whole text is never held; the tree is
// counted while it is built. The body pieces, the decompressor and the tree
// estimate of every message being received come out of one process-wide
// budget (SetReceiveBudget): a message that finds it spent waits up to
// kXMLBodyReadTimeout for others to finish, then is refused like an
// oversized one; one announcing more than the whole budget is refused at
// once. One message thus costs at most its body, about 4 MB of
// decompressor and its tree limit; all of them together about the budget.
//
// A document is an element named "?xml version="1.0" encoding="UTF-8"?"
// whose first element child is the root. Element text is one opaque child.
// Element look-ups find the first descendant of a name, in document order.
//
// Text forms: bool "true"/"false" (read "true" or "1" as true), integers in
// decimal, float "%f", date-times "YYYY-MM-DDTHH:MM:SS" in UTC. Control
// characters escaped on request: 0x01-0x08, 0x0B, 0x0C, 0x0E-0x1F become
// 0x7F + two lower-case hex digits, 0x7F becomes 0x7F 0x7F.
//
// Ownership: SendXMLToConnection consumes the tree it is given, even when it
// fails; a received root belongs to the caller (free it with mxmlDelete).
// Failures of framing are HierarchicalExceptions of class "XMLh".

#include <mxml.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"

class CNetConnection;

// Largest messages any receiver takes.
inline constexpr uint64_t kMaxXMLBodySize = 64ull * 1024 * 1024;
inline constexpr uint64_t kMaxXMLDecompressedSize = 256ull * 1024 * 1024;

// Deepest nesting of elements that a reader walking a tree by recursion
// (settings files: bookmarks in folders) takes; a deeper tree is refused as
// damaged, so that no file or message can exhaust the reader's stack.
inline constexpr int kMaxXMLReadDepth = 8192;

// What one receiver accepts in one message.
struct XMLReceiveLimits {
    uint64_t maxBodySize;  // bytes of the frame body as sent
    uint64_t maxTextSize;  // bytes of its XML text, after decompression
    uint64_t maxTreeSize;  // estimated bytes of the parsed tree (see kXMLTreeBytesPerTag)
};
// For servers (index server, starter, crawler link): requests are small.
inline constexpr XMLReceiveLimits kXMLServerRequestLimits{4ull * 1024 * 1024, 4ull * 1024 * 1024,
                                                          32ull * 1024 * 1024};
// For clients: result lists from the server they chose.
inline constexpr XMLReceiveLimits kXMLClientResultLimits{kMaxXMLBodySize, kMaxXMLDecompressedSize,
                                                         512ull * 1024 * 1024};
// For the client library: one reply of a server the user reaches, which may
// be hostile. The largest legitimate reply (a result list of the most
// Documents an index server answers, or the logs of an index) fits; the tree
// keeps the proportion of the limits above.
inline constexpr XMLReceiveLimits kXMLServerReplyLimits{kMaxXMLBodySize, 64ull * 1024 * 1024,
                                                        128ull * 1024 * 1024};
// Takes the records of a message while it is parsed, so that a long list
// never stands whole as a tree: every element whose parent is a child of a
// top-level element (root > list > record) is offered once closed, its
// texts joined and checked. A taken record is freed at once, and so is the
// blank text between the records of a list that took one. Called on the
// receiving thread.
class XMLRecordTaker {
public:
    virtual ~XMLRecordTaker() = default;
    // True when the record was taken (its data kept elsewhere, under list).
    virtual bool Take(mxml_node_t* list, mxml_node_t* record) = 0;
};

// Tree estimate (an upper bound of what Mini-XML allocates): every '<' may
// open an element and the text after it, a closing "</" only the text after
// it, every '=' may add an attribute, and each byte may be copied once.
inline constexpr uint64_t kXMLTreeBytesPerTag = 256;
inline constexpr uint64_t kXMLTreeBytesPerClosingTag = 128;
inline constexpr uint64_t kXMLTreeBytesPerAttribute = 96;
// Memory for all messages being received in a process, unless set otherwise.
inline constexpr uint64_t kXMLDefaultReceiveBudget = 1024ull * 1024 * 1024;
// Longest header line read (its line end aside).
inline constexpr unsigned int kXMLHeaderLineMax = 256;
// Seconds each part of a body may take to arrive.
inline constexpr unsigned int kXMLBodyReadTimeout = 10;
// Room for a header line built by Compress.
inline constexpr size_t kXMLHeaderBufferSize = 32;

// "XMLh" what numbers.
inline constexpr int kXMLWhatBadHeader = 1;
inline constexpr int kXMLWhatBadLength = 2;
inline constexpr int kXMLWhatBadCompression = 3;
inline constexpr int kXMLWhatTooLarge = 4;
// The err of a message refused for its size (what kXMLWhatTooLarge): the
// limit of XMLReceiveLimits it passed, or the process's receive budget.
inline constexpr int kXMLTooLargeBody = 1;
inline constexpr int kXMLTooLargeText = 2;
inline constexpr int kXMLTooLargeTree = 3;
inline constexpr int kXMLTooLargeForBudget = 4;
// "XMLh" when numbers.
inline constexpr int kXMLWhenSend = 1;
inline constexpr int kXMLWhenReceive = 2;

class XMLHelper {
public:
    // Any value other than kBZip2Compression sends plain text.
    enum CompressionMethod : int { kNoCompression = 0, kBZip2Compression = 1 };

    // Seconds since 1970-01-01 UTC.
    using DateTime = int64_t;

    // --- Framing ---

    // Frames and sends one document holding `tree` (inside a new element
    // named rootName when that is not empty). Consumes the tree and clears
    // the pointer. The time-out applies to each send.
    static void SendXMLToConnection(CNetConnection* connection, int timeout, CompressionMethod method,
                                    mxml_node_t*& tree, const char* rootName);
    // Frames and sends a document already saved as text (XMLTextWriter);
    // empties the text.
    static void SendTextToConnection(CNetConnection* connection, int timeout, CompressionMethod method,
                                     std::string& text);
    // Receives one document and returns its root, or null when the body is
    // not well-formed XML. headerLine, when not empty, is the header line the
    // caller already read; else one is read with the caller's time-out.
    // A taker (may be null) is offered the records of a body larger than
    // one piece (small bodies are parsed whole).
    static mxml_node_t* ReceiveXMLFromConnection(CNetConnection* connection, int timeout, const char* headerLine,
                                                 const XMLReceiveLimits& limits = kXMLClientResultLimits,
                                                 XMLRecordTaker* taker = nullptr);
    static bool IsXMLStreamHeaderLine(const char* line);
    // The process-wide budget of messages being received (see above), and
    // what of it is in use now.
    static void SetReceiveBudget(uint64_t bytes);
    static uint64_t ReceiveBudgetInUse();
    // Builds the header line into `header` (kXMLHeaderBufferSize bytes) and,
    // for bzip2, the compressed body into `output`; true when the compressed
    // body is to be sent, false to send the text itself.
    static bool Compress(CompressionMethod method, const char* text, unsigned int length, std::string& output,
                         char* header);
    // False when the header is not a bzip2 header; else decompresses body.
    static bool Decompress(const std::string& header, const std::string& body, std::string& output,
                           const XMLReceiveLimits& limits = kXMLClientResultLimits);
    // The tree estimate of a text (see kXMLTreeBytesPerTag), added to
    // `estimate`; `afterTagStart` carries whether the text so far ended in '<'.
    static void EstimateTreeSize(const char* text, size_t length, uint64_t& estimate, bool& afterTagStart);

    // --- Documents ---

    // The document text with the frame's whitespace rule; false when it
    // cannot be saved.
    static bool SaveToString(mxml_node_t* document, std::string& text);
    // The same text as Mini-XML's own writer gives it (SaveToString writes
    // most trees itself, faster; tests compare the two).
    static bool SaveToStringByMiniXML(mxml_node_t* document, std::string& text);
    // Loads a document, all text as opaque text; null when not well-formed.
    static mxml_node_t* LoadFromString(const char* text);
    // Loads every top-level node of a text, all text as opaque text, under a
    // new holder element whose name no closing tag of the text can match:
    // the holder (the caller deletes it), or null when not well-formed or
    // when the text holds a byte 0xFE or 0xFF.
    static mxml_node_t* LoadUnderHolder(const char* text);
    // The same nodes, always through Mini-XML's parser (LoadUnderHolder
    // makes those of a text as the tree writers write it itself; tests
    // compare the two).
    static mxml_node_t* LoadUnderHolderByMiniXML(const char* text);

    // A new document; element, when not null, becomes its last child.
    static mxml_node_t* NewXML(mxml_node_t* element);
    // Takes the root out of a document and deletes the rest (clearing the
    // pointer); any other node is returned as it is.
    static mxml_node_t* ExtractRoot(mxml_node_t*& document);
    // As ExtractRoot, wrapping the root and its following elements into a new
    // element named expectedName when the root has another name.
    static mxml_node_t* RepairAndExtractRoot(mxml_node_t*& document, const char* expectedName);
    // Deletes the text between elements in element and its descendants that
    // have child elements.
    static void CleanupWhiteSpace(mxml_node_t* element);
    static mxml_node_t* DuplicateTree(const mxml_node_t* node, mxml_node_t* parent);
    // Whether the elements under root nest more than limit levels deep
    // (walked without recursion).
    static bool NestsDeeperThan(mxml_node_t* root, int limit);

    // --- Elements (first descendant of a name) ---

    static mxml_node_t* AddElement(mxml_node_t* parent, const char* name);
    static mxml_node_t* SetElement(mxml_node_t* parent, const char* name);
    static mxml_node_t* GetElement(mxml_node_t* parent, const char* name);
    static mxml_node_t* GetOrAddElement(mxml_node_t* parent, const char* name);
    static bool Delete(mxml_node_t* parent, const char* name);
    static mxml_node_t* GetNextTwinElement(mxml_node_t* element);
    static mxml_node_t* GetNextSiblingElement(mxml_node_t* element, const char* name);

    // --- Control-character escape ---

    // Whether the escape would change the text.
    static bool HasLowAscii(const char* text);
    static void EscapeLowAscii(const char* text, std::string& output);
    static void UnescapeLowAscii(std::string& text);

    // --- Date-time text ---

    static std::string DateTimeText(DateTime time);
    // False for a text that is not a valid date-time.
    static bool ParseDateTime(const char* text, DateTime& time);

    // --- Typed element values ---
    // Add: a child element holding the value (the parent itself when name is
    // null). Set: deletes the first descendant of that name, then Add.
    // Get: false when the element is missing or its first child is not text.
    // Conditional forms: Add nothing for an empty/zero value; Get gives the
    // empty/zero value for a missing element.

    static mxml_node_t* AddString(mxml_node_t* parent, const char* name, const std::string& value, bool escape = false);
    static mxml_node_t* SetString(mxml_node_t* parent, const char* name, const std::string& value, bool escape = false);
    static bool GetString(mxml_node_t* parent, const char* name, std::string& value, bool unescape = false);
    static mxml_node_t* AddConditionalString(mxml_node_t* parent, const char* name, const std::string& value, bool escape = false);
    static mxml_node_t* SetConditionalString(mxml_node_t* parent, const char* name, const std::string& value, bool escape = false);
    static bool GetConditionalString(mxml_node_t* parent, const char* name, std::string& value, bool unescape = false);

    static mxml_node_t* AddString(mxml_node_t* parent, const char* name, const ustring& value, bool escape = false);
    static mxml_node_t* SetString(mxml_node_t* parent, const char* name, const ustring& value, bool escape = false);
    static bool GetString(mxml_node_t* parent, const char* name, ustring& value, bool unescape = false);
    static mxml_node_t* AddConditionalString(mxml_node_t* parent, const char* name, const ustring& value, bool escape = false);
    static mxml_node_t* SetConditionalString(mxml_node_t* parent, const char* name, const ustring& value, bool escape = false);
    static bool GetConditionalString(mxml_node_t* parent, const char* name, ustring& value, bool unescape = false);

#define WIMBREL_XML_TYPED_ACCESSORS(Name, Type)                                                   \
    static mxml_node_t* Add##Name(mxml_node_t* parent, const char* name, Type value);            \
    static mxml_node_t* Set##Name(mxml_node_t* parent, const char* name, Type value);            \
    static bool Get##Name(mxml_node_t* parent, const char* name, Type& value);                   \
    static mxml_node_t* AddConditional##Name(mxml_node_t* parent, const char* name, Type value); \
    static mxml_node_t* SetConditional##Name(mxml_node_t* parent, const char* name, Type value); \
    static bool GetConditional##Name(mxml_node_t* parent, const char* name, Type& value);        \
    static void Set##Name##Attribute(mxml_node_t* element, const char* name, Type value);        \
    static bool Get##Name##Attribute(mxml_node_t* element, const char* name, Type& value);

    // The Get forms of numbers read any text, "abc" or "" as 0. This one
    // tells: false, value untouched, when the element is missing or its text
    // is not a decimal whole number within int's range (blanks around it
    // allowed). For values whose misreading would destroy data.
    static bool GetCheckedInt(mxml_node_t* parent, const char* name, int& value);

    WIMBREL_XML_TYPED_ACCESSORS(Bool, bool)
    WIMBREL_XML_TYPED_ACCESSORS(Int, int)
    WIMBREL_XML_TYPED_ACCESSORS(UInt, unsigned int)
    WIMBREL_XML_TYPED_ACCESSORS(Int64, int64_t)
    WIMBREL_XML_TYPED_ACCESSORS(UInt64, uint64_t)
    WIMBREL_XML_TYPED_ACCESSORS(Float, float)
    WIMBREL_XML_TYPED_ACCESSORS(DateTime, DateTime)
#undef WIMBREL_XML_TYPED_ACCESSORS

    // --- Attributes of the element itself (not escaped) ---

    static void SetStringAttribute(mxml_node_t* element, const char* name, const std::string& value);
    static void SetStringAttribute(mxml_node_t* element, const char* name, const ustring& value);
    static bool GetStringAttribute(mxml_node_t* element, const char* name, std::string& value);
    static bool GetStringAttribute(mxml_node_t* element, const char* name, ustring& value);
};

// XMLTextWriter: writes a document of elements without attributes straight
// as text, byte for byte as XMLHelper::SaveToString saves the same tree built
// with the XMLHelper Add functions (indents, "<name />" for empty elements,
// entities, U+FEFF as a character reference). Text goes only in leaf
// elements (the Add functions); Open/Close make elements holding elements.
// Names are not copied: they must outlive the writer's use of them.
class XMLTextWriter {
public:
    // Starts the document (its declaration).
    XMLTextWriter();

    void Open(const char* name);
    void Close();
    // A leaf element holding the text, as XMLHelper::AddString (escape:
    // the control-character escape).
    void AddString(const char* name, const char* text, bool escape = false);
    void AddString(const char* name, const std::string& text, bool escape = false)
    {
        AddString(name, text.c_str(), escape);
    }
    void AddBool(const char* name, bool value);
    void AddInt(const char* name, int value);
    void AddInt64(const char* name, int64_t value);
    void AddFloat(const char* name, float value);
    void AddDateTime(const char* name, XMLHelper::DateTime value);

    // Closes what is still open and gives the whole text (the writer is
    // done then).
    std::string& Finish();
    // Room for that many more bytes, so that a large text is not moved as
    // it grows.
    void Reserve(size_t more) { mText.reserve(mText.size() + more); }

private:
    void StartChild();
    void Indent(size_t depth);
    void AddRaw(const char* name, const char* text, size_t length);

    std::string mText;
    std::vector<const char*> mOpen;
    bool mStartPending = false;  // the last opened element has no child yet
};
