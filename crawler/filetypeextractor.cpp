#include "crawler/filetypeextractor.h"

#include <cstring>
#include <vector>

#include "foundation/platform/file.h"

namespace {

constexpr unsigned long FourCC(const char (&code)[5])
{
    return MakeClassCode(code);
}

constexpr unsigned long kTypeTEXT = FourCC("TEXT");

struct ExtensionGroup {
    WBItemType type;
    std::vector<const char*> extensions;
};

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

constexpr unsigned short kReplacement = 0xFFFD;

// Decodes UTF-8, writing U+FFFD for each invalid sequence. An incomplete
// sequence at the very end is dropped when dropIncompleteTail is set.
// Returns true when every byte was valid (an incomplete tail excepted).
bool DecodeUTF8(const unsigned char* s, size_t n, bool dropIncompleteTail, ustring& out)
{
    out.clear();
    out.reserve(n);
    bool valid = true;
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        int extra;
        unsigned long cp;
        unsigned long min;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            out.push_back(kReplacement);
            valid = false;
            ++i;
            continue;
        }
        size_t j = 1;
        for (; j <= static_cast<size_t>(extra) && i + j < n; ++j) {
            if ((s[i + j] & 0xC0) != 0x80)
                break;
            cp = (cp << 6) | (s[i + j] & 0x3F);
        }
        if (j <= static_cast<size_t>(extra)) {
            if (i + j == n && dropIncompleteTail)
                return valid;
            out.push_back(kReplacement);
            valid = false;
            i += j;
            continue;
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            out.push_back(kReplacement);
            valid = false;
        } else if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<unsigned short>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<unsigned short>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<unsigned short>(cp));
        }
        i += j;
    }
    return valid;
}

void DecodeUTF16(const unsigned char* s, size_t n, bool bigEndian, ustring& out)
{
    size_t units = n / 2;
    out.resize(units);
    for (size_t k = 0; k < units; ++k)
        out[k] = bigEndian ? static_cast<unsigned short>((s[2 * k] << 8) | s[2 * k + 1])
                           : static_cast<unsigned short>((s[2 * k + 1] << 8) | s[2 * k]);
}

// Through the Mac Roman converter, growing the output while it is too small.
void DecodeMacRoman(const unsigned char* s, size_t n, ustring& out)
{
    CCharsetConverter converter(CCharsetSelector::kMacRoman);
    size_t units = n < 32 ? 32 : n;
    for (;;) {
        out.assign(units, u' ');
        long produced = 0;
        try {
            converter->ToUnicode(static_cast<long>(n), s, static_cast<long>(2 * units), produced, out.data());
        } catch (const ContextualException& e) {
            if (e.mWhat != kCharsetWhatOutputTooSmall)
                throw;
            units = units * 3 / 2;
            continue;
        }
        out.resize(static_cast<size_t>(produced / 2));
        return;
    }
}

}  // namespace

namespace HFSUtil {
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
    if (dot == ustring::npos || dot == 0 || dot + 1 == fileName.size())
        return ustring();
    ustring extension = fileName.substr(dot + 1);
    for (unsigned short& c : extension)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<unsigned short>(c - 'A' + 'a');
    return extension;
}

void DecodePlainText(const unsigned char* bytes, size_t n, bool cutBySizeLimit, ustring& text)
{
    text.clear();
    if (n >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
        DecodeUTF8(bytes + 3, n - 3, cutBySizeLimit, text);
    } else if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) {
        DecodeUTF16(bytes + 2, n - 2, false, text);
    } else if (n >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) {
        DecodeUTF16(bytes + 2, n - 2, true, text);
    } else if (n >= 2 && bytes[0] != 0 && bytes[1] == 0) {
        DecodeUTF16(bytes, n, false, text);
    } else if (n >= 2 && bytes[0] == 0 && bytes[1] != 0) {
        DecodeUTF16(bytes, n, true, text);
    } else if (!DecodeUTF8(bytes, n, cutBySizeLimit, text)) {
        DecodeMacRoman(bytes, n, text);
    }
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
    for (const char* p = extension; *p; ++p)
        key.push_back(static_cast<unsigned char>(*p));
    mExtensions[key] = type;
}

bool FileTypeExtractor::HasSuffix(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool FileTypeExtractor::LookUp(const ustring& fileName, unsigned long type, unsigned long creator,
                               WBItemType& itemType) const
{
    ustring extension = FileNameExtension(fileName);
    HFSUtil::FixWrongTEXTFileType(type, creator, extension);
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
    LookUp(name, typeCode, creator, type);
    return type == kWBItemPlainText || type == kWBItemSourceCode;
}

bool FileTypeExtractor::ExtractContent(const CFileSpec& file, ustring& content, ustring&, ustring&, ustring&,
                                       ustring&, long& date, ustring&)
{
    content.clear();
    date = 0;
    WBItemType type = kWBItemOtherFile;
    try {
        if (!CanExtractContent(file, type))
            return true;
        CFile input(file);
        input.Open(CBasicFile::kReadPrivileges);
        long long length = input.GetLength();
        size_t n = static_cast<size_t>(length < kMaxTextBytes ? length : kMaxTextBytes);
        std::vector<unsigned char> buffer(n);
        if (n > 0)
            n = static_cast<size_t>(input.Read(reinterpret_cast<char*>(buffer.data()), static_cast<long long>(n)));
        input.Close();
        DecodePlainText(buffer.data(), n, length > kMaxTextBytes, content);
    } catch (...) {
        // An unreadable file yields what was decoded so far.
    }
    return true;
}
