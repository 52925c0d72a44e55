#include "crawler/contenttypes.h"

#include <algorithm>

namespace {

struct BuiltIn {
    const char* identifier;
    std::vector<std::string> conformsTo;
    std::vector<std::string> extensions;
};

const std::vector<BuiltIn>& BuiltInDeclarations()
{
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

}  // namespace

std::string ContentTypeTable::Lower(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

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
    mByIdentifier.emplace(key, mDeclarations.size());
    mDeclarations.push_back(declaration);
}

const ContentTypeDeclaration* ContentTypeTable::Find(const std::string& identifier) const
{
    auto found = mByIdentifier.find(Lower(identifier));
    return found == mByIdentifier.end() ? nullptr : &mDeclarations[found->second];
}

bool ContentTypeTable::ConformsTo(const std::string& type, const std::string& other) const
{
    std::vector<std::string> seen;
    return ConformsTo(Lower(type), Lower(other), seen);
}

bool ContentTypeTable::ConformsTo(const std::string& type, const std::string& other,
                                  std::vector<std::string>& seen) const
{
    if (type == other)
        return true;
    if (std::find(seen.begin(), seen.end(), type) != seen.end())
        return false;
    seen.push_back(type);
    const ContentTypeDeclaration* declaration = Find(type);
    if (!declaration)
        return false;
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
    for (const ContentTypeDeclaration& declaration : mDeclarations) {
        bool named = std::any_of(declaration.extensions.begin(), declaration.extensions.end(),
                                 [&](const std::string& e) { return Lower(e) == wanted; });
        if (named && (conformingTo.empty() || ConformsTo(declaration.identifier, conformingTo)))
            return declaration.identifier;
    }
    return {};
}
