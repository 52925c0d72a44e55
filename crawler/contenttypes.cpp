/*
 * Answers which content type a file extension names and whether one type is a kind of another. The
 * declarations form a graph in which each type lists its direct parents, and ConformsTo searches
 * that graph upwards through Find. The constructor loads the built-in types through Declare, the
 * same way later ones are added. MIME types join the graph when Find first meets them, linked to a
 * system type where one is known. Only that MIME part is locked, so every Declare has to be over
 * before other threads read.
 */
#include "crawler/contenttypes.h"

#include <algorithm>
#include <cstring>

#include "crawler/mimetypes.h"

namespace {

// Only direct parents are listed, and ConformsTo finds the rest: public.c-source leads to
// public.source-code, public.plain-text, public.text and then public.data. Extensions are written
// without the dot.
struct BuiltIn {
    const char* identifier;
    std::vector<std::string> conformsTo;
    std::vector<std::string> extensions;
};

const std::vector<BuiltIn>& BuiltInDeclarations()
{
    // A parent needs no entry of its own: public.item and public.directory have none here, yet
    // types conform to them, because the search compares names before it looks up a declaration.
    static const std::vector<BuiltIn> table = {
        {"public.data", {"public.item"}, {}},
        {"public.content", {}, {}},
        {"public.composite-content", {"public.content"}, {}},
        {"com.apple.package", {"public.directory"}, {}},
        {"public.text", {"public.data", "public.content"}, {}},
        {"public.plain-text", {"public.text"}, {"txt", "text"}},
        {"public.utf8-plain-text", {"public.plain-text"}, {}},
        {"public.html", {"public.text"}, {"html", "htm"}},
        {"public.xml", {"public.text"}, {"xml"}},
        {"public.rtf", {"public.text"}, {"rtf"}},
        {"com.apple.rtfd", {"com.apple.package", "public.composite-content"}, {"rtfd"}},
        {"com.apple.webarchive", {"public.data", "public.composite-content"}, {"webarchive"}},
        {"com.adobe.pdf", {"public.data", "public.composite-content"}, {"pdf"}},
        {"com.adobe.postscript", {"public.data"}, {"ps"}},
        {"public.source-code", {"public.plain-text"}, {}},
        {"public.c-source", {"public.source-code"}, {"c"}},
        {"public.c-header", {"public.source-code"}, {"h"}},
        {"public.c-plus-plus-source", {"public.source-code"}, {"cpp", "cc", "cxx"}},
        {"public.script", {"public.source-code"}, {}},
        {"public.shell-script", {"public.script"}, {"sh"}},
        {"public.python-script", {"public.script"}, {"py"}},
        {"public.image", {"public.data", "public.content"}, {}},
        {"public.jpeg", {"public.image"}, {"jpg", "jpeg"}},
        {"public.png", {"public.image"}, {"png"}},
        {"com.compuserve.gif", {"public.image"}, {"gif"}},
        {"public.tiff", {"public.image"}, {"tif", "tiff"}},
        {"public.audiovisual-content", {"public.data", "public.content"}, {}},
        {"public.movie", {"public.audiovisual-content"}, {}},
        {"public.mpeg-4", {"public.movie"}, {"mp4"}},
        {"com.apple.quicktime-movie", {"public.movie"}, {"mov"}},
        {"public.audio", {"public.audiovisual-content"}, {}},
        {"public.mp3", {"public.audio"}, {"mp3"}},
        {"com.microsoft.waveform-audio", {"public.audio"}, {"wav"}},
        {"public.contact", {"public.data"}, {}},
        {"public.vcard", {"public.contact", "public.text"}, {"vcf", "vcard"}},
        {"public.calendar-event", {"public.data"}, {}},
        {"com.apple.ical.ics", {"public.calendar-event", "public.text"}, {"ics"}},
        {"public.message", {"public.data"}, {}},
        {"com.apple.mail.email", {"public.message"}, {"eml"}},
        {"com.apple.mail.emlx", {"public.message"}, {"emlx"}},
        {"public.presentation", {"public.composite-content"}, {}},
        {"com.microsoft.word.doc", {"public.data", "public.composite-content"}, {"doc"}},
        {"com.microsoft.excel.xls", {"public.data", "public.composite-content"}, {"xls"}},
        {"com.microsoft.powerpoint.ppt", {"public.presentation"}, {"ppt"}},
        {"org.openxmlformats.openxml", {"public.data", "public.composite-content"}, {}},
        {"org.openxmlformats.wordprocessingml.document", {"org.openxmlformats.openxml"}, {"docx"}},
        {"org.openxmlformats.spreadsheetml.sheet", {"org.openxmlformats.openxml"}, {"xlsx"}},
        {"org.openxmlformats.presentationml.presentation", {"org.openxmlformats.openxml", "public.presentation"},
         {"pptx"}},
        {"org.oasis-open.opendocument.text", {"public.composite-content"}, {"odt"}},
        {"org.oasis-open.opendocument.spreadsheet", {"public.composite-content"}, {"ods"}},
        {"org.oasis-open.opendocument.presentation", {"public.presentation"}, {"odp"}},
        {"com.apple.iwork.pages.pages", {"com.apple.package", "public.composite-content"}, {"pages"}},
        {"com.apple.iwork.numbers.numbers", {"com.apple.package", "public.composite-content"}, {"numbers"}},
        {"com.apple.iwork.keynote.key", {"com.apple.package", "public.presentation"}, {"key"}},
    };
    return table;
}

// MIME types that stand for a system content type.
const std::map<std::string, std::string>& MimeSystemTypes()
{
    // Keys must be lower case, macroenabled included, since Find lowers the type before it gets
    // here. Some targets, such as the OpenDocument text template, are not among the built-in
    // types; unless one is declared later, the search stops at that name and goes on with the MIME
    // type's other parents.
    static const std::map<std::string, std::string> table = {
        {"text/plain", "public.plain-text"},
        {"text/html", "public.html"},
        {"application/xhtml+xml", "public.html"},
        {"application/xml", "public.xml"},
        {"application/rtf", "public.rtf"},
        {"text/vcard", "public.vcard"},
        {"text/calendar", "com.apple.ical.ics"},
        {"message/rfc822", "public.message"},
        {"application/pdf", "com.adobe.pdf"},
        {"application/postscript", "com.adobe.postscript"},
        {"application/msword", "com.microsoft.word.doc"},
        {"application/vnd.oasis.opendocument.text", "org.oasis-open.opendocument.text"},
        {"application/vnd.oasis.opendocument.text-template", "org.oasis-open.opendocument.text-template"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.document",
         "org.openxmlformats.wordprocessingml.document"},
        {"application/vnd.openxmlformats-officedocument.wordprocessingml.template",
         "org.openxmlformats.wordprocessingml.template"},
        {"application/vnd.ms-word.document.macroenabled.12", "org.openxmlformats.wordprocessingml.document.macroenabled"},
        {"application/vnd.ms-word.template.macroenabled.12", "org.openxmlformats.wordprocessingml.template.macroenabled"},
        {"application/vnd.oasis.opendocument.spreadsheet", "org.oasis-open.opendocument.spreadsheet"},
        {"application/vnd.oasis.opendocument.presentation", "org.oasis-open.opendocument.presentation"},
        {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "org.openxmlformats.spreadsheetml.sheet"},
        {"application/vnd.openxmlformats-officedocument.presentationml.presentation",
         "org.openxmlformats.presentationml.presentation"},
    };
    return table;
}

// Source code and scripts: the types whose name says so, and these.
bool IsSourceCodeMimeType(const std::string& type)
{
    // Types that the naming rule below would miss, for example text/css, which lacks the x-
    // prefix, or text/x-java, which lacks a known ending.
    static const char* const kSourceTypes[] = {
        "application/x-shellscript", "application/x-perl",       "application/x-ruby",
        "application/javascript",   "text/javascript",          "application/x-php",
        "text/x-python",            "text/x-python3",           "text/x-java",
        "text/x-makefile",          "text/x-cmake",             "text/x-go",
        "text/rust",                "text/x-lua",               "text/x-tcl",
        "text/x-scheme",            "text/x-csharp",            "text/x-pascal",
        "text/x-fortran",           "text/x-haskell",           "text/x-ocaml",
        "text/css",                 "application/x-awk",        "text/x-patch",
    };
    for (const char* source : kSourceTypes)
        if (type == source)
            return true;
    // Tests the prefix only. With the endings below, text/x-csrc and text/x-c++hdr count as source
    // code, while text/x-log does not.
    if (type.rfind("text/x-", 0) != 0)
        return false;
    for (const char* suffix : {"src", "hdr", "script"})
        if (type.size() > std::strlen(suffix) && type.compare(type.size() - std::strlen(suffix), std::string::npos, suffix) == 0)
            return true;
    return false;
}

}  // namespace

// Changes only A to Z and does not depend on the locale, so the bytes of UTF-8 characters stay as
// they are and a key comes out the same everywhere.
std::string ContentTypeTable::Lower(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Built-in types go in first, so a later declaration of the same identifier cannot replace one,
// and for a shared extension the built-in type is met first.
ContentTypeTable::ContentTypeTable()
{
    for (const BuiltIn& entry : BuiltInDeclarations())
        Declare({entry.identifier, entry.conformsTo, entry.extensions});
}

void ContentTypeTable::Declare(const ContentTypeDeclaration& declaration)
{
    if (declaration.identifier.empty())
        return;
    std::string key = Lower(declaration.identifier);
    if (mByIdentifier.count(key))
        return;
    // The size before push_back is the position of the new entry. Positions are stored rather than
    // pointers because the vector may move its elements when it grows.
    mByIdentifier.emplace(key, mDeclarations.size());
    // The declaration keeps its own spelling; only the key is lowered.
    mDeclarations.push_back(declaration);
}

const ContentTypeDeclaration* ContentTypeTable::Find(const std::string& identifier) const
{
    const std::string key = Lower(identifier);
    auto found = mByIdentifier.find(key);
    // Declared identifiers win over the MIME rule. The pointer leads into the vector, so it holds
    // only until the next Declare.
    if (found != mByIdentifier.end())
        return &mDeclarations[found->second];
    // Whatever passes as a MIME type gets a declaration, even with no known parents; null is left
    // for other unknown identifiers.
    return MimeTypes::IsMimeType(key) ? FindMimeType(key) : nullptr;
}

const ContentTypeDeclaration* ContentTypeTable::FindMimeType(const std::string& type) const
{
    // Held from the lookup to the insertion, so two threads asking for the same new type build it
    // once. The mutex is not recursive, so nothing called in between may look up a MIME type
    // through this table.
    std::lock_guard<std::mutex> lock(mMimeMutex);
    auto found = mMimeDeclarations.find(type);
    if (found != mMimeDeclarations.end())
        return &found->second;
    ContentTypeDeclaration declaration{type, {}, {}};
    // The table goes before the source-code rule, and the system type before the shared parents,
    // so the search tries it first. For example, text/css gets public.source-code and then its own
    // parents.
    if (auto system = MimeSystemTypes().find(type); system != MimeSystemTypes().end())
        declaration.conformsTo.push_back(system->second);
    else if (IsSourceCodeMimeType(type))
        declaration.conformsTo.push_back("public.source-code");
    for (const std::string& parent : MimeTypes::Parents(type))
        declaration.conformsTo.push_back(parent);
    // The pointer stays good after the lock is released: a std::map does not move its entries when
    // others are added, and these are neither changed nor erased.
    return &mMimeDeclarations.emplace(type, std::move(declaration)).first->second;
}

bool ContentTypeTable::ConformsTo(const std::string& type, const std::string& other) const
{
    std::vector<std::string> seen;
    // Both names are lowered once, so the recursion can compare plain strings. The list of visited
    // types starts empty for each question.
    return ConformsTo(Lower(type), Lower(other), seen);
}

bool ContentTypeTable::ConformsTo(const std::string& type, const std::string& other,
                                  std::vector<std::string>& seen) const
{
    // Tested before the lookup, so a type conforms to itself even when it is not declared.
    if (type == other)
        return true;
    // The list covers the whole search, not just the current path. A type met again was already
    // searched without success or is still being searched, so false loses nothing. Asked whether
    // public.vcard is a public.image, the search passes public.data under public.contact and skips
    // it under public.text.
    if (std::find(seen.begin(), seen.end(), type) != seen.end())
        return false;
    seen.push_back(type);
    const ContentTypeDeclaration* declaration = Find(type);
    if (!declaration)
        return false;
    // Goes depth first, in the order of the parents. From com.apple.iwork.keynote.key to
    // public.content, the com.apple.package branch fails at public.directory, then
    // public.presentation leads through public.composite-content to a match.
    for (const std::string& parent : declaration->conformsTo)
        if (ConformsTo(Lower(parent), other, seen))
            return true;
    return false;
}

std::string ContentTypeTable::PreferredTypeForExtension(const std::string& extension,
                                                        const std::string& conformingTo) const
{
    if (extension.empty())
        return {};
    std::string wanted = Lower(extension);
    // Scans in declaration order and leaves out the MIME types made on demand, so these are not
    // returned. The extension HTM gives public.html, but nothing when public.image is asked for
    // and no other type claims it.
    for (const ContentTypeDeclaration& declaration : mDeclarations) {
        bool named = std::any_of(declaration.extensions.begin(), declaration.extensions.end(),
                                 [&](const std::string& e) { return Lower(e) == wanted; });
        // A type that has the extension but fails the condition does not end the scan; a later one
        // with the same extension may still fit.
        if (named && (conformingTo.empty() || ConformsTo(declaration.identifier, conformingTo)))
            return declaration.identifier;
    }
    return {};
}
