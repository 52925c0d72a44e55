#include "crawler/importerextractor.h"

#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "crawler/calendarextractor.h"
#include "crawler/crawlerplatform.h"
#include "crawler/extractorslots.h"
#include "crawler/filetypeextractor.h"
#include "crawler/mimetypes.h"
#include "crawler/plistutil.h"
#include "foundation/text/utfconverter.h"
#include "importerhelper/pipeprotocol.h"
#include "importerhelper/pluginfile.h"

namespace {

constexpr unsigned long kTextTypeCode = 0x54455854;  // 'TEXT'
constexpr unsigned long kBlankTypeCode = 0x20202020;  // '    '
constexpr unsigned long kUnknownTypeCode = 0x3F3F3F3F;  // '????'

// Content types whose documents take their creation date into account.
const char* const kCreationDateTypes[] = {"com.velmor.tarnello.messagemd", "com.apple.mail.emlx"};

// The text after the last '.' of the name, as it stands; empty without a dot.
std::string NameExtension(const std::string& name)
{
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The running program's path: where the helper is looked for until the
// crawler names its own path.
std::string RunningProgramPath()
{
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    return length > 0 ? std::string(path, static_cast<size_t>(length)) : std::string();
}

std::string FileName(const CFileSpec& file)
{
    std::string name;
    file.GetFileName8bit(&name);
    return name;
}

// Whether one of the crawler's own readers takes files by this name's
// extension: the calendar and mail-metadata readers, and the file types'
// table. Such a file is never looked at by content here.
bool ExtensionOfOwnReader(const std::string& name)
{
    static const FileTypeExtractor table;
    if (HasSuffix(name, kCalendarEventSuffix) || HasSuffix(name, kMailMetadataSuffix))
        return true;
    ustring wide;
    CUTFConverter::ConvertUTF8toUTF16(name, wide);
    WBItemType type = kWBItemOtherFile;
    return table.LookUp(wide, 0, 0, type);
}

}  // namespace

MDImporterExtractor::MDImporterExtractor() : MDImporterExtractor(std::make_unique<ImporterManager>(true)) {}

MDImporterExtractor::MDImporterExtractor(std::unique_ptr<ImporterManager> importers)
    : BasicExtractor("MDI"), mImporters(std::move(importers)), mCrawlerPath(RunningProgramPath())
{
}

MDImporterExtractor::~MDImporterExtractor() = default;

void MDImporterExtractor::SetCrawlerPath(const std::string& bundlePath)
{
    mCrawlerPath = bundlePath;
}

void MDImporterExtractor::ProcessAbortHandler()
{
    if (mHelper)
        mHelper->RequestTermination();
}

std::string MDImporterExtractor::CreateUTIForOSType(unsigned long typeCode)
{
    if (typeCode == 0 || typeCode == kBlankTypeCode || typeCode == kUnknownTypeCode)
        return {};
    // No table of type codes on this platform.
    return {};
}

std::string MDImporterExtractor::CreateUTIForExtension(const CFileSpec& file) const
{
    std::string name = FileName(file);
    if (name.find('.') == std::string::npos)
        return {};
    std::string extension = NameExtension(name);
    const ContentTypeTable& types = mImporters->ContentTypes();
    bool folder = false;
    try {
        folder = file.IsFolder(true);
    } catch (...) {
    }
    if (folder) {
        std::string package = types.PreferredTypeForExtension(extension, "com.apple.package");
        if (!package.empty())
            return package;
    }
    return types.PreferredTypeForExtension(extension);
}

bool MDImporterExtractor::GetImporterAndCreateUTIForFile(const CFileSpec& file, Importer*& importer,
                                                         std::string& contentType, int& itemType)
{
    importer = nullptr;
    contentType.clear();
    unsigned long typeCode = 0;
    unsigned long creator = 0;
    try {
        file.GetFileTypeCreator(&typeCode, &creator);
    } catch (...) {
    }
    ustring extension;
    CUTFConverter::ConvertUTF8toUTF16(NameExtension(FileName(file)), extension);
    HFSUtil::FixWrongTEXTFileType(typeCode, creator, extension);

    auto tryType = [&](const std::string& type) {
        if (!type.empty() && mImporters->GetImporterForUTI(type, importer, itemType)) {
            contentType = type;
            return true;
        }
        return false;
    };
    if (typeCode == kTextTypeCode && tryType(CreateUTIForExtension(file)))
        return true;
    if (tryType(CreateUTIForOSType(typeCode)))
        return true;
    if (typeCode != kTextTypeCode && tryType(CreateUTIForExtension(file)))
        return true;
    if (tryType(CreateMimeTypeForFile(file)))
        return true;
    importer = nullptr;
    return false;
}

std::string MDImporterExtractor::CreateMimeTypeForFile(const CFileSpec& file)
{
    std::string path;
    try {
        if (file.IsFolder(true))
            return {};
        file.GetFullPath8bit(&path);
    } catch (...) {
        return {};
    }
    const std::string name = FileName(file);
    const std::string type = MimeTypes::ForName(name);
    return type.empty() && !ExtensionOfOwnReader(name) ? MimeTypes::ForContent(path) : type;
}

bool MDImporterExtractor::CanExtractContent(const CFileSpec& file, WBItemType& type)
{
    Importer* importer = nullptr;
    std::string contentType;
    int itemType = 0;
    if (!GetImporterAndCreateUTIForFile(file, importer, contentType, itemType))
        return false;
    type = static_cast<WBItemType>(itemType);
    return true;
}

bool MDImporterExtractor::ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                                         ustring& keywords, ustring& otherMetadata, long& date, ustring& displayName)
{
    content.clear();
    date = 0;
    Importer* importer = nullptr;
    std::string contentType;
    int itemType = 0;
    if (!GetImporterAndCreateUTIForFile(file, importer, contentType, itemType))
        return false;
    const bool useCreationDate =
        std::any_of(std::begin(kCreationDateTypes), std::end(kCreationDateTypes),
                    [&](const char* type) { return strcasecmp(type, contentType.c_str()) == 0; });
    std::string path;
    file.GetFullPath8bit(&path);
    // The importers follow no link in the file's place: one followed by
    // design is followed here.
    path = ItemReadPath(path);

    // A large text the crawler's own plain-text reader takes is left to it
    // (further down the chain): it holds the text once, where an importer's
    // answer would be held several times over.
    struct stat info {};
    WBItemType ownType = kWBItemOtherFile;
    if (stat(path.c_str(), &info) == 0 && info.st_size >= kOwnReaderBytes &&
        FileTypeExtractor().CanExtractContent(file, ownType))
        return false;

    if (importer->Load()) {
        PlistHolder attributes(plist_new_dict());
        try {
            importer->ImportFile(path, contentType, attributes.node);
        } catch (...) {
            // An importer that throws gives this file no metadata.
            return false;
        }
        return MDImporterUtil::ExtractDict(attributes.node, useCreationDate, content, title, people, keywords,
                                           otherMetadata, date, displayName);
    }
    // The helper runs on this same processor: an importer whose code suits
    // it but that may not run here is run there.
    if (ExecutableMatchesCurrentArchitecture(importer->ExecutablePath()))
        return UseHelper(path, contentType, useCreationDate, content, title, people, keywords, otherMetadata, date,
                         displayName);
    return false;
}

bool MDImporterExtractor::StartHelper()
{
    if (mHelper && mHelper->IsRunning())
        return true;
    size_t slash = mCrawlerPath.rfind('/');
    if (slash == std::string::npos)
        return false;
    if (!mHelper)
        mHelper = std::make_unique<ImporterHelperProcess>(mCrawlerPath.substr(0, slash + 1) + kHelperName);
    return mHelper->Start();
}

bool MDImporterExtractor::UseHelper(const std::string& path, const std::string& contentType, bool useCreationDate,
                                    ustring& content, ustring& title, ustring& people, ustring& keywords,
                                    ustring& otherMetadata, long& date, ustring& displayName)
{
    if (!StartHelper())
        return false;
    auto limit = mHelperTimeLimit;
    if (Deadline() != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(Deadline() - Clock::now());
        limit = std::max(std::chrono::milliseconds(0), std::min(limit, left));
    }
    std::string bytes;
    if (mHelper->Ask(path, contentType, limit, bytes) != ImporterHelperProcess::Answer::kAttributes)
        return false;
    PlistHolder attributes(ParseReplyAttributes(bytes));
    if (!attributes.node)
        return false;
    return MDImporterUtil::ExtractDict(attributes.node, useCreationDate, content, title, people, keywords,
                                       otherMetadata, date, displayName);
}

// Metadata importers: in the chain when at least one importer is installed.
std::unique_ptr<BasicExtractor> MakeImporterExtractor()
{
    auto importers = std::make_unique<ImporterManager>(true);
    if (importers->Registrations().empty())
        return nullptr;
    return std::make_unique<MDImporterExtractor>(std::move(importers));
}
