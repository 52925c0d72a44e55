/*
 * Sorts files into item types by file name extension or four-character type code, and reads the
 * text of those that come out as plain text or source code. The constructor fills two lookup maps,
 * one for each kind of key. LookUp first lets HFSUtil::FixWrongTEXTFileType discard a misleading
 * TEXT code, then consults one of the maps. ExtractContent repeats the check of CanExtractContent
 * before it opens the file, then hands DecodePlainText a callback that fetches the bytes piece by
 * piece.
 */
#include "crawler/filetypeextractor.h"

#include <cstring>
#include <vector>

#include "crawler/crawlerplatform.h"
#include "foundation/platform/file.h"

namespace {

// The array length counts the terminating zero, so a literal that is not exactly four characters
// long does not compile.
constexpr unsigned long FourCC(const char (&code)[5])
{
    return MakeClassCode(code);
}

constexpr unsigned long kTypeTEXT = FourCC("TEXT");

struct ExtensionGroup {
    WBItemType type;
    std::vector<const char*> extensions;
};

// Extensions must be listed in lower case and without the dot, the form FileNameExtension returns.
const std::vector<ExtensionGroup>& ExtensionGroups()
{
    static const std::vector<ExtensionGroup> groups = {
        {kWBItemPDF, {"pdf", "ps"}},
        {kWBItemWebPage, {"htm", "html"}},
        {kWBItemWordProcessing, {"doc", "docx", "docm", "dotx", "dotm", "rtf", "rtfd", "odt", "ott"}},
        {kWBItemSpreadsheet, {"xls", "xltx", "xltm", "xlsx", "xlsm", "xlsb", "ods", "ots", "odc", "otc"}},
        {kWBItemPresentation,
         {"ppt", "pptx", "pptm", "ppsx", "ppsm", "potx", "potm", "pot", "pps", "odp", "otp"}},
        {kWBItemPlainText, {"txt"}},
        {kWBItemSourceCode,
         {"h", "hpp", "h++", "hxx", "c", "m", "cp", "cpp", "c++", "cc", "cxx", "mm", "java", "jav"}},
        {kWBItemMailMessage, {"mime"}},
        {kWBItemContact, {"vcf"}},
        {kWBItemImage, {"jpg", "jpeg", "gif", "png", "tif", "tiff", "psd", "crw", "bmp"}},
        {kWBItemMovie, {"avi", "mov", "divx", "mpg", "mpeg", "wmv", "m4v"}},
        {kWBItemAudio, {"mp3", "ogg", "wma", "aif", "aiff", "wav", "m4a", "m4p"}},
        {kWBItemOtherDocument, {"aaf", "odg", "otg", "odm", "oth"}},
    };
    return groups;
}

bool MarkedAsMacText(const CFileSpec& file)
{
    unsigned long type = 0, creator = 0;
    file.GetFileTypeCreator(&type, &creator);
    return type == kTypeTEXT;
}

}  // namespace

namespace HFSUtil {
// Zeroing the code makes LookUp depend on the extension alone. With a listed creator, a TEXT file
// named "README" gets no type; with another creator it is plain text.
void FixWrongTEXTFileType(unsigned long& type, unsigned long creator, const ustring& extension)
{
    if (type != kTypeTEXT)
        return;
    static const unsigned long kCreators[] = {FourCC("CSOm"), FourCC("MOSS"), FourCC("MSIE"),
                                              FourCC("SIT!"), FourCC("SITx"), FourCC("dosa")};
    for (unsigned long c : kCreators)
        if (creator == c) {
            type = 0;
            return;
        }
    if (extension == ustring{'h', 'q', 'x'})
        type = 0;
}
}  // namespace HFSUtil

ustring FileNameExtension(const ustring& fileName)
{
    size_t dot = fileName.rfind(u'.');
    // ".profile" and "notes." have no extension, while "a.tar.GZ" gives "gz".
    if (dot == ustring::npos || dot == 0 || dot + 1 == fileName.size())
        return ustring();
    ustring extension = fileName.substr(dot + 1);
    for (unsigned short& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned short>(c - 'A' + 'a');
    return extension;
}

FileTypeExtractor::FileTypeExtractor() : BasicExtractor("FileType")
{
    for (const ExtensionGroup& group : ExtensionGroups())
        for (const char* extension : group.extensions)
            AddExtension(extension, group.type);
    mTypeCodes[FourCC("VfW ")] = kWBItemMovie;
    mTypeCodes[kTypeTEXT] = kWBItemPlainText;
}

void FileTypeExtractor::AddExtension(const char* extension, WBItemType type)
{
    ustring key;
    // Going through unsigned char keeps a byte above 127 from being sign-extended when widened.
    for (const char* p = extension; *p; ++p)
        key.push_back(static_cast<unsigned char>(*p));
    mExtensions[key] = type;
}

bool FileTypeExtractor::HasSuffix(const std::string& text, const std::string& suffix)
{
    // The size test comes first because the subtraction would wrap around for a shorter text.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool FileTypeExtractor::LookUp(const ustring& fileName, unsigned long type, unsigned long creator,
                               WBItemType& itemType) const
{
    ustring extension = FileNameExtension(fileName);
    HFSUtil::FixWrongTEXTFileType(type, creator, extension);
    // An extension says more than TEXT: "page.html" marked TEXT is a web page. Any other nonzero
    // code decides alone, whatever the extension.
    if (type == 0 || (type == kTypeTEXT && !extension.empty())) {
        if (extension.empty())
            return false;
        auto found = mExtensions.find(extension);
        if (found == mExtensions.end())
            return false;
        itemType = found->second;
        return true;
    }
    auto found = mTypeCodes.find(type);
    if (found == mTypeCodes.end())
        return false;
    itemType = found->second;
    return true;
}

bool FileTypeExtractor::CanExtractContent(const CFileSpec& file, WBItemType& type)
{
    ustring name;
    file.GetFileName(&name);
    unsigned long typeCode = 0, creator = 0;
    file.GetFileTypeCreator(&typeCode, &creator);
    // A miss leaves type as the caller set it, so callers start from kWBItemOtherFile. A refused
    // file can still get its type here: for "a.pdf" without a type code, Extractor::GetExtractor
    // reports kWBItemPDF with no extractor from this class.
    LookUp(name, typeCode, creator, type);
    return type == kWBItemPlainText || type == kWBItemSourceCode;
}

// Returns true even when nothing was read, which ends the chain in Extractor::ExtractContent with
// whatever content holds.
bool FileTypeExtractor::ExtractContent(const CFileSpec& file, ustring& content, ustring&, ustring&, ustring&,
                                       ustring&, long& date, ustring&)
{
    content.clear();
    date = 0;
    WBItemType type = kWBItemOtherFile;
    try {
        if (!CanExtractContent(file, type))
            return true;
        ItemFile input;
        if (input.Open(file.FullPath8bit()) != 0)
            return true;
        long long length = input.Length();
        const size_t n = static_cast<size_t>(length < kMaxTextBytes ? length : kMaxTextBytes);
        // Read a piece at a time: the file's bytes are never held beside
        // their text.
        auto read = [&input](size_t offset, unsigned char* buffer, size_t count) -> size_t {
            const long long got = input.ReadAt(static_cast<long long>(offset), reinterpret_cast<char*>(buffer),
                                               static_cast<long long>(count));
            // A negative result would become a huge count as size_t, so it is passed on as 0.
            return got > 0 ? static_cast<size_t>(got) : 0;
        };
        DecodePlainText(read, n, length > kMaxTextBytes, content, MarkedAsMacText(file));
    } catch (...) {
        // An unreadable file yields what was decoded so far.
    }
    return true;
}
