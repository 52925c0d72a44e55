// Office importer: OpenDocument text (.odt, .ott) and Office Open XML
// word-processing files (.docx, .docm, .dotx, .dotm), read through libzip
// and libxml2. The text is the content (one line a paragraph); the core
// properties give the title, subject, authors, keywords and description.
// Archive members larger than ImporterSupport::kMaxBytes are not read.

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "importers/common/pluginsupport.h"
#include "importers/common/xmlsupport.h"

namespace {

using ImporterSupport::Attributes;
using ImporterSupport::IsElement;

constexpr const char* kOdfText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr const char* kOdfOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr const char* kOdfMeta = "urn:oasis:names:tc:opendocument:xmlns:meta:1.0";
constexpr const char* kDublinCore = "http://purl.org/dc/elements/1.1/";
constexpr const char* kWordML = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kCorePropertiesNamespace = "http://schemas.openxmlformats.org/package/2006/metadata/core-properties";

// Longest run of blanks one text:s element stands for.
constexpr long kMaxSpaceRun = 100;

// Owns one read-only libzip handle for the length of an import. A failed open throws nothing and
// leaves mZip null, so callers must check IsOpen before Read, which hands mZip straight to libzip.
// Copying is deleted because two copies would each discard the same handle.
class Archive {
public:
    explicit Archive(const char* path)
    {
        int error = 0;
        struct stat status;
        const int fd = ImporterSupport::OpenFile(path, status);
        if (fd < 0)
            return;
        // On success libzip takes over the descriptor and closes it with the archive. On failure
        // it stays ours, so it is closed here; closing it in both cases would close it twice.
        mZip = zip_fdopen(fd, 0, &error);
        if (!mZip)
            close(fd);
    }
    ~Archive()
    {
        // Discard releases the archive without writing anything back, unlike zip_close, which
        // would try to commit changes to the file.
        if (mZip)
            zip_discard(mZip);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    bool IsOpen() const { return mZip != nullptr; }

    // The member's bytes; false when it is missing, too large or unreadable.
    bool Read(const char* name, std::string& bytes) const
    {
        bytes.clear();
        // With no flags the lookup is exact: the full path inside the archive, in the same letter
        // case.
        const zip_int64_t index = zip_name_locate(mZip, name, 0);
        if (index < 0)
            return false;
        zip_stat_t status;
        zip_stat_init(&status);
        // The declared size counts only when libzip marks it as valid, and it is checked before
        // the buffer is allocated, so a huge declared size costs no memory. A member of exactly
        // kMaxBytes is still read.
        if (zip_stat_index(mZip, static_cast<zip_uint64_t>(index), 0, &status) != 0 ||
            !(status.valid & ZIP_STAT_SIZE) || status.size > ImporterSupport::kMaxBytes)
            return false;
        zip_file_t* file = zip_fopen_index(mZip, static_cast<zip_uint64_t>(index), 0);
        if (!file)
            return false;
        bytes.resize(static_cast<size_t>(status.size));
        size_t done = 0;
        // zip_fread may return less than was asked for, so it is called until the buffer is full.
        // Zero (end of data) or a negative value (error) stops the loop early.
        while (done < bytes.size()) {
            zip_int64_t got = zip_fread(file, bytes.data() + done, bytes.size() - done);
            if (got <= 0)
                break;
            done += static_cast<size_t>(got);
        }
        zip_fclose(file);
        bytes.resize(done);
        // A short read counts as a failure, though the bytes that did arrive stay in the buffer.
        // An empty member skips the loop and returns true with no bytes.
        return done == status.size;
    }

private:
    zip_t* mZip = nullptr;
};

// Owns a parsed tree. The nodes reached through Root are freed with it, so no pointer to them may
// outlive this object. A failed parse leaves the document null, which Root reports as a null root.
class XMLDocument {
public:
    explicit XMLDocument(const std::string& bytes)
        : mDocument(xmlReadMemory(bytes.data(), static_cast<int>(bytes.size()), nullptr, nullptr,
                                  ImporterSupport::kXMLParseOptions))
    {
    }
    ~XMLDocument()
    {
        if (mDocument)
            xmlFreeDoc(mDocument);
    }
    XMLDocument(const XMLDocument&) = delete;
    XMLDocument& operator=(const XMLDocument&) = delete;
    xmlNode* Root() const { return mDocument ? xmlDocGetRootElement(mDocument) : nullptr; }

private:
    xmlDocPtr mDocument;
};

// Visits every node under root in document order, without recursion;
// visit returns false to skip a node's children. leave is called after an
// element's children.
template <typename Visit, typename Leave>
void Traverse(xmlNode* root, Visit visit, Leave leave)
{
    // Each entry pairs a node with a flag: false means still to be visited, true means its
    // children are done and leave is due. The explicit stack makes deeply nested markup use heap
    // memory instead of call stack.
    std::vector<std::pair<xmlNode*, bool>> stack{{root, false}};
    while (!stack.empty()) {
        auto [node, left] = stack.back();
        stack.pop_back();
        if (left) {
            leave(node);
            continue;
        }
        // A node whose children are skipped gets no leave call either.
        if (!visit(node))
            continue;
        // Pushed before the children so that it is popped after all of them and everything below
        // them.
        stack.push_back({node, true});
        std::vector<xmlNode*> children;
        for (xmlNode* child = node->children; child; child = child->next)
            children.push_back(child);
        // Pushed in reverse because the last one in comes out first. For children A and B, B is
        // pushed and then A, so A and its whole subtree are handled before B.
        for (auto it = children.rbegin(); it != children.rend(); ++it)
            stack.push_back({*it, false});
    }
}

// Adds a newline only where a line is open. Empty paragraphs therefore leave no blank lines, and
// nothing starts with a newline: "a" becomes "a\n", while "a\n" and "" stay as they are.
void EndLine(std::string& text)
{
    if (!text.empty() && text.back() != '\n')
        text.push_back('\n');
}

// ---------------------------------------------------------------- OpenDocument

void OpenDocumentText(xmlNode* root, std::string& text)
{
    // The first pass only locates office:body, so that text stored outside it, such as in style
    // definitions, stays out of the content. Without a body the text is left untouched.
    xmlNode* body = nullptr;
    Traverse(
        root,
        [&](xmlNode* node) {
            // Once the body is found, the nodes still on the stack are popped without going into
            // their children.
            if (body)
                return false;
            if (IsElement(node, kOdfOffice, "body"))
                body = node;
            return node->type == XML_ELEMENT_NODE;
        },
        [](xmlNode*) {});
    if (!body)
        return;
    Traverse(
        body,
        [&](xmlNode* node) {
            if (node->type == XML_TEXT_NODE) {
                if (node->content)
                    text += reinterpret_cast<const char*>(node->content);
                return false;
            }
            // Comments and processing instructions add nothing to the text.
            if (node->type != XML_ELEMENT_NODE)
                return false;
            if (IsElement(node, kOdfText, "s")) {
                // OpenDocument collapses runs of white space, so further blanks are written as a
                // text:s element whose c attribute holds their number. Without the attribute it
                // stands for one blank.
                xmlChar* count = xmlGetNsProp(node, reinterpret_cast<const xmlChar*>("c"),
                                              reinterpret_cast<const xmlChar*>(kOdfText));
                // strtol gives 0 for text that is no number, and the clamp below turns that into
                // one blank. So c="5" gives 5 blanks, c="0" or c="x" gives 1, and c="5000" gives
                // 100.
                long n = count ? std::strtol(reinterpret_cast<const char*>(count), nullptr, 10) : 1;
                xmlFree(count);
                text.append(static_cast<size_t>(n < 1 ? 1 : n > kMaxSpaceRun ? kMaxSpaceRun : n), ' ');
                return false;
            }
            if (IsElement(node, kOdfText, "tab")) {
                text.push_back('\t');
                return false;
            }
            if (IsElement(node, kOdfText, "line-break")) {
                text.push_back('\n');
                return false;
            }
            return true;
        },
        [&](xmlNode* node) {
            // Runs after the children, so text inside nested spans is already in place. When a
            // paragraph holds another one as its last content, the inner one ends the line and the
            // outer one adds no second newline.
            if (IsElement(node, kOdfText, "p") || IsElement(node, kOdfText, "h"))
                EndLine(text);
        });
}

// ---------------------------------------------------------------- Office Open XML

void WordText(xmlNode* root, std::string& text)
{
    Traverse(
        root,
        [&](xmlNode* node) {
            // Bare text nodes are refused here: text is taken only from w:t elements, through
            // NodeText, so white space between other elements never gets in.
            if (node->type != XML_ELEMENT_NODE)
                return false;
            if (IsElement(node, kWordML, "t")) {
                text += ImporterSupport::NodeText(node);
                return false;
            }
            if (IsElement(node, kWordML, "tab")) {
                text.push_back('\t');
                return false;
            }
            if (IsElement(node, kWordML, "br") || IsElement(node, kWordML, "cr")) {
                text.push_back('\n');
                return false;
            }
            // Deleted text and field codes are not part of the document's text.
            return !IsElement(node, kWordML, "delText") && !IsElement(node, kWordML, "instrText");
        },
        [&](xmlNode* node) {
            // A paragraph's runs are joined without separators and the line ends only here, since
            // one word may be split over several runs.
            if (IsElement(node, kWordML, "p"))
                EndLine(text);
        });
}

// ---------------------------------------------------------------- Both formats

// Where a format keeps its authors and keywords, beside the Dublin Core
// title, subject, description and creator.
struct PropertyElements {
    const char* authorSpace;  // a second author element, nullptr for none
    const char* authorName;
    // Compared without a null check, unlike authorSpace, so every instance must name a keyword
    // element.
    const char* keywordSpace;
    const char* keywordName;
    bool splitKeywords;  // one element holds the whole list
};

// OpenDocument repeats meta:keyword once for each keyword, so each value is appended whole. The
// initial creator is added to the authors beside dc:creator.
constexpr PropertyElements kOpenDocumentProperties{kOdfMeta, "initial-creator", kOdfMeta, "keyword", false};
constexpr PropertyElements kCoreProperties{nullptr, nullptr, kCorePropertiesNamespace, "keywords", true};

// Authors and keywords may occur several times and are appended as they are met. Title, subject
// and description are collected first and set once after the walk, so the last element of a kind
// wins.
void DocumentProperties(xmlNode* root, const PropertyElements& elements, const Attributes& out)
{
    std::string title, subject, description;
    Traverse(
        root,
        [&](xmlNode* node) {
            if (node->type != XML_ELEMENT_NODE)
                return false;
            const std::string value = ImporterSupport::OneLine(ImporterSupport::NodeText(node));
            if (IsElement(node, kDublinCore, "title"))
                title = value;
            else if (IsElement(node, kDublinCore, "subject"))
                subject = value;
            else if (IsElement(node, kDublinCore, "description"))
                description = value;
            else if (IsElement(node, kDublinCore, "creator") ||
                     (elements.authorSpace && IsElement(node, elements.authorSpace, elements.authorName)))
                out.Append(kMDItemAuthors, value);
            else if (!IsElement(node, elements.keywordSpace, elements.keywordName))
                return true;
            else if (!elements.splitKeywords)
                out.Append(kMDItemKeywords, value);
            else
                for (const std::string& keyword : ImporterSupport::SplitKeywords(value))
                    out.Append(kMDItemKeywords, keyword);
            // A recognised property is complete in itself, so its children are skipped. Only
            // unmatched elements, such as the root that wraps the properties, are descended into.
            return false;
        },
        [](xmlNode*) {});
    out.Set(kMDItemTitle, title);
    out.Set(kMDItemSubject, subject);
    out.Set("kMDItemDescription", description);
}

// Parses the archive member name and hands its root element to use; false
// when the member is missing, unreadable or not well-formed.
template <typename Use>
bool WithPart(const Archive& archive, const char* name, Use use)
{
    std::string bytes;
    if (!archive.Read(name, bytes))
        return false;
    XMLDocument document(bytes);
    // Swapping with a temporary releases the buffer's memory, which clear() would keep. The parsed
    // tree holds its own copies, so the raw bytes need not stay beside it.
    std::string().swap(bytes);
    if (!document.Root())
        return false;
    // The root is valid only during this call; use must copy whatever it wants to keep.
    use(document.Root());
    return true;
}

// content.xml is required, and without it nothing is set. meta.xml is optional: its result is
// ignored, so a document without usable properties still delivers its text.
bool ImportOpenDocument(const Archive& archive, const Attributes& out)
{
    std::string text;
    if (!WithPart(archive, "content.xml", [&](xmlNode* root) { OpenDocumentText(root, text); }))
        return false;
    WithPart(archive, "meta.xml", [&](xmlNode* root) { DocumentProperties(root, kOpenDocumentProperties, out); });
    out.Set(kMDItemTextContent, text);
    return true;
}

// Only word/document.xml is required. Notes and core properties are added when they can be read,
// and their absence does not fail the import.
bool ImportWordDocument(const Archive& archive, const Attributes& out)
{
    std::string text;
    if (!WithPart(archive, "word/document.xml", [&](xmlNode* root) { WordText(root, text); }))
        return false;
    for (const char* notes : {"word/footnotes.xml", "word/endnotes.xml"})
        WithPart(archive, notes, [&](xmlNode* root) {
            // Closes a line left open by the preceding part, so the first note does not run into
            // the body's last words.
            EndLine(text);
            WordText(root, text);
        });
    WithPart(archive, "docProps/core.xml", [&](xmlNode* root) { DocumentProperties(root, kCoreProperties, out); });
    out.Set(kMDItemTextContent, text);
    return true;
}

int ImportOffice(const WimbrelAttributeCallbacks* callbacks, WimbrelAttributes* attributes, const char* contentType,
                 const char* path)
{
    Archive archive(path);
    if (!archive.IsOpen())
        return 0;
    const Attributes out(callbacks, attributes);
    // A null type, or one without "opendocument" in it, is read as a Word document.
    const bool openDocument = contentType && std::strstr(contentType, "opendocument") != nullptr;
    return (openDocument ? ImportOpenDocument(archive, out) : ImportWordDocument(archive, out)) ? 1 : 0;
}

// The null entry ends the list. An OpenDocument type added here must contain "opendocument", or
// ImportOffice would send it to the Word reader.
const char* const kContentTypes[] = {
    "application/vnd.oasis.opendocument.text",
    "application/vnd.oasis.opendocument.text-template",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.template",
    "application/vnd.ms-word.document.macroenabled.12",
    "application/vnd.ms-word.template.macroenabled.12",
    nullptr,
};

const WimbrelImporter kImporter = {
    WIMBREL_IMPORTER_INTERFACE_VERSION, 0, "com.velmor.wimbrel.importer.office", kContentTypes, nullptr, 0,
    ImportOffice,
};

}  // namespace

WIMBREL_IMPORTER_EXPORT const WimbrelImporter* WimbrelImporterDescribe(void)
{
    // libxml2 wants its global state set up before several threads parse at once. Repeated calls
    // do no harm.
    xmlInitParser();
    return &kImporter;
}
