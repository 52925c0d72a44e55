#include "crawler/extractorregistry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <vector>

#include "crawler/builtinextractors.h"
#include "crawler/crawler.h"
#include "crawler/crawlerplatform.h"
#include "crawler/extractorslots.h"
#include "crawler/filetypeextractor.h"
#include "crawler/languageidentifier.h"
#include "crawler/plistutil.h"
#include "foundation/log/logfile.h"
#include "foundation/platform/filespec.h"
#include "foundation/settings/preferences.h"

namespace {

// The kind of file a reader takes, as its log line names it to the user.
std::string ReaderKind(const std::string& reader)
{
    static const struct {
        const char* reader;
        const char* kind;
    } kKinds[] = {{"thresher", "Word"},        {"TN", "mail metadata"}, {"iCal", "calendar event"},
                  {"NSAttribStr", "RTF"},      {"MDI", "importer plug-in's"}, {"FileType", "text"}};
    for (const auto& known : kKinds)
        if (reader == known.reader)
            return known.kind;
    return reader;
}

const char* const kDomains[] = {"com.velmor.Wimbrel", "com.velmor.WimbrelPro"};
const char kFinderCommentAttribute[] = "com.apple.metadata:kMDItemFinderComment";
const char kUserTagsAttribute[] = "com.apple.metadata:kOMUserTags";
// Extended attributes of the user namespace carry the Mac attributes.
const char kUserAttributePrefix[] = "user.";
// Largest extended attribute read.
constexpr size_t kMaxAttributeBytes = 1024 * 1024;

// Language identification looks at this many units of content at most, and
// needs at least kMinContentUnits of it (else content and metadata pooled,
// at least kMinJoinedUnits). A text whose best language beats the next by
// less than kMinLanguageConfidence (kMinShortTextConfidence for one shorter
// than kShortTextUnits) does not tell its language: none is set.
constexpr size_t kMaxLanguageUnits = 10240;
constexpr size_t kMinContentUnits = 1024;
constexpr size_t kMinJoinedUnits = 128;
constexpr size_t kShortTextUnits = 256;
constexpr float kMinLanguageConfidence = 0.01f;
constexpr float kMinShortTextConfidence = 0.02f;

// The size of a file, 0 when it cannot be had.
long long FileSizeOf(const CFileSpec& file)
{
    try {
        return file.GetFileSize();
    } catch (...) {
        return 0;
    }
}

template <typename Get>
bool ReadPreference(const char* key, Get get)
{
    for (const char* domain : kDomains) {
        CPreferences preferences(domain);
        if (get(preferences, key))
            return true;
    }
    return false;
}

void MoveOldThresherKey()
{
    for (const char* domain : kDomains) {
        CPreferences preferences(domain);
        bool value = false;
        if (preferences.GetBool("PrefereThresher", value)) {
            preferences.Remove("PrefereThresher");
            preferences.SetBool("PreferThresher", value);
            preferences.Synchronize();
        }
    }
}

// Unpaired surrogates become U+FFFD, so that the text survives conversion to UTF-8.
void ReplaceLoneSurrogates(ustring& text)
{
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned short u = text[i];
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
                ++i;
            else
                text[i] = 0xFFFD;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            text[i] = 0xFFFD;
        }
    }
}

// Reads the file at path (the item of the extraction under way) through,
// up to the most bytes a text is read of, so that a read of it that fails
// is told by the item's ReadFailure. 0, or the error that kept it from
// opening the file.
int ReadThrough(const std::string& path)
{
    ItemFile file;
    if (const int error = file.Open(path))
        return error;
    const long long length = std::min(file.Length(), FileTypeExtractor::kMaxTextBytes);
    std::vector<char> buffer(1 << 16);
    for (long long at = 0; at < length;) {
        const long long got =
            file.ReadAt(at, buffer.data(), std::min(static_cast<long long>(buffer.size()), length - at));
        if (got <= 0)
            break;
        at += got;
    }
    return 0;
}

}  // namespace

ExtractorPreferences ExtractorPreferences::Read()
{
    ExtractorPreferences result;
    MoveOldThresherKey();
    auto getBool = [](bool& out) {
        return [&out](CPreferences& p, const char* key) { return p.GetBool(key, out); };
    };
    ReadPreference("PreferThresher", getBool(result.preferThresher));
    ReadPreference("PreferXpdf", getBool(result.preferXpdf));
    ReadPreference("SkipFinderComments", getBool(result.skipFinderComments));
    std::string restriction;
    if (ReadPreference("RestrictLanguageIdentification",
                       [&](CPreferences& p, const char* key) { return p.GetString(key, restriction); }))
        result.restrictLanguageIdentification = restriction;
    long long limit = 0;
    if (ReadPreference(Extractor::kTimeLimitPreference,
                       [&](CPreferences& p, const char* key) { return p.GetInteger(key, limit); }) &&
        limit >= 0)
        result.extractionTimeLimitSeconds = limit;
    return result;
}

Extractor::Extractor() : Extractor(ExtractorPreferences::Read()) {}

Extractor::Extractor(const ExtractorPreferences& preferences) : mPreferences(preferences)
{
    CLanguageServices& languages = CLanguageServices::GetLanguageServices();
    if (mPreferences.restrictLanguageIdentification) {
        const std::string& text = *mPreferences.restrictLanguageIdentification;
        if (text.empty()) {
            mIdentifyLanguage = false;
        } else {
            mRestricted = true;
            size_t start = 0;
            for (;;) {
                size_t blank = text.find(' ', start);
                std::string code = text.substr(start, blank == std::string::npos ? std::string::npos : blank - start);
                if (!code.empty())
                    mAllowedLanguages.push_back(code);
                if (blank == std::string::npos)
                    break;
                start = blank + 1;
            }
        }
    }
    languages.LoadLanguageDefinitions(CFileSpec(), mRestricted ? &mAllowedLanguages : nullptr);
    BuildChain();
}

Extractor::~Extractor() = default;

void Extractor::BuildChain()
{
    auto add = [this](std::unique_ptr<BasicExtractor> extractor) {
        if (extractor)
            mExtractors.push_back(std::move(extractor));
    };
    // Calendar events and mail metadata, then the preferred readers, the
    // importers, rich text, the others, and the file types last.
    add(MakeCalendarExtractor());
    add(MakeMailExtractor());
    if (mPreferences.preferThresher)
        add(MakeWordExtractor());
    if (mPreferences.preferXpdf)
        add(MakePDFExtractor());
    add(MakeImporterExtractor());
    add(MakeRichTextExtractor());
    if (!mPreferences.preferThresher)
        add(MakeWordExtractor());
    if (!mPreferences.preferXpdf)
        add(MakePDFExtractor());
    add(std::make_unique<FileTypeExtractor>());
}

std::vector<std::string> Extractor::ChainNames() const
{
    std::vector<std::string> names;
    for (const auto& extractor : mExtractors)
        names.push_back(extractor->Name());
    return names;
}

void Extractor::AppendExtractorForTesting(std::unique_ptr<BasicExtractor> extractor)
{
    mExtractors.push_back(std::move(extractor));
}

void Extractor::SetCrawlerPath(const std::string& bundlePath)
{
    for (const auto& extractor : mExtractors)
        extractor->SetCrawlerPath(bundlePath);
}

void Extractor::SetXPDFLanguageSupport(const ustring& folder)
{
    if (folder.empty())
        return;
    for (const auto& extractor : mExtractors)
        extractor->RegisterLanguageSupport(folder);
}

void Extractor::SetMguesserMapsPath(const ustring& folder)
{
    if (folder.empty())
        return;
    try {
        CFileSpec spec(folder, false);
        if (!spec.Exist() || !spec.IsFolder(true))
            return;
        CLanguageServices::GetLanguageServices().LoadLanguageDefinitions(spec,
                                                                         mRestricted ? &mAllowedLanguages : nullptr);
    } catch (...) {
        // A folder that cannot be examined is passed over.
    }
}

void Extractor::ProcessAbortHandler()
{
    for (const auto& extractor : mExtractors)
        extractor->ProcessAbortHandler();
}

BasicExtractor* Extractor::GetExtractor(const CFileSpec& file, WBItemType& type)
{
    type = kWBItemOtherFile;
    for (const auto& extractor : mExtractors) {
        try {
            if (extractor->CanExtractContent(file, type))
                return extractor.get();
        } catch (...) {
            // An extractor that cannot examine the file does not take it.
        }
    }
    try {
        if (file.IsFolder(true))
            type = kWBItemFolder;
    } catch (...) {
    }
    return nullptr;
}

void Extractor::ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                               ustring& keywords, ustring& otherMetadata, ustring& tags, long& date,
                               std::string& language, ustring& displayName)
{
    std::string path;
    try {
        file.GetFullPath8bit(&path);
    } catch (...) {
    }
    const BasicExtractor::Clock::time_point deadline =
        mPreferences.extractionTimeLimitSeconds > 0
            ? BasicExtractor::Clock::now() + std::chrono::seconds(mPreferences.extractionTimeLimitSeconds)
            : BasicExtractor::Clock::time_point::max();

    // A file that cannot be read keeps only its name in the index. The file
    // found is held open while it is read: the readers read only it.
    const ReadItem item(path, mFollowLink);
    mReadError = item.Error();
    if (const int error = item.Error()) {
        if (mLog)
            mLog->TimedLog("%s%s (%s)\n", kUnreadableFileLogPrefix, path.c_str(), ReadErrorText(error).c_str());
        return;
    }

    bool logged = false;
    bool extracted = false;
    std::string claimedBy;
    const ustring givenTitle = title, givenPeople = people, givenKeywords = keywords, givenOther = otherMetadata,
                  givenDisplayName = displayName;
    for (const auto& extractor : mExtractors) {
        WBItemType unused = kWBItemOtherFile;
        try {
            if (!extractor->CanExtractContent(file, unused))
                continue;
        } catch (...) {
            continue;
        }
        if (!logged && mLog != nullptr && (mLog->mDetailMask & kLogExtractedPaths) != 0)
            mLog->Log("%s\n", path.c_str());
        logged = true;
        if (claimedBy.empty())
            claimedBy = extractor->Name();

        // Fresh fields: only a successful extractor's values are kept.
        ustring newContent, newTitle = title, newPeople = people, newKeywords = keywords,
                            newOther = otherMetadata, newDisplayName = displayName;
        long newDate = 0;
        bool succeeded = false;
        extractor->SetDeadline(deadline);
        try {
            succeeded = extractor->ExtractContent(file, newContent, newTitle, newPeople, newKeywords, newOther,
                                                  newDate, newDisplayName);
        } catch (const std::exception& e) {
            if (mLog)
                mLog->TimedLog("Extractor %s failed on %s: %s\n", extractor->Name().c_str(), path.c_str(),
                               e.what());
            break;
        } catch (...) {
            if (mLog)
                mLog->TimedLog("Extractor %s failed on %s\n", extractor->Name().c_str(), path.c_str());
            break;
        }
        extractor->SetDeadline(BasicExtractor::Clock::time_point::max());
        if (deadline != BasicExtractor::Clock::time_point::max() && BasicExtractor::Clock::now() >= deadline) {
            // What an extractor made of the file until then is kept when it
            // says it has something (a PDF's pages read so far).
            if (mLog)
                mLog->TimedLog(succeeded ? "Extraction of %s stopped after %lld s; the text read so far is kept\n"
                                         : "Extraction of %s abandoned after %lld s\n",
                               path.c_str(), mPreferences.extractionTimeLimitSeconds);
            if (!succeeded)
                break;
        }
        if (succeeded) {
            extracted = true;
            content = std::move(newContent);
            title = std::move(newTitle);
            people = std::move(newPeople);
            keywords = std::move(newKeywords);
            otherMetadata = std::move(newOther);
            displayName = std::move(newDisplayName);
            date = newDate;
            break;
        }
    }

    // A file its readers found nothing in is read through once: a reader
    // that reads it by itself (an importer) fails the same on a failing
    // disk as on a damaged file, and only a failing disk passes. So is one
    // handed over to a reader that reads it by itself (a PDF, a Word
    // document): a read of it that failed may have cut its text short
    // unseen.
    const bool timedOut =
        deadline != BasicExtractor::Clock::time_point::max() && BasicExtractor::Clock::now() >= deadline;
    int throughError = 0;
    const bool readThrough = logged && (!extracted || item.HandedOver()) && !timedOut && item.ReadFailure() == 0;
    if (readThrough)
        throughError = ReadThrough(path);

    // What was read is dropped when a read of the file failed midway (its
    // text cut short: the error counts as one at its open would), or the
    // read through could not open it for a reason that may pass, or when
    // the path no longer names the file found: another file, a link or a
    // pipe put in its place meanwhile.
    int error = item.ReadFailure();
    // After a reader that had its text, a failure only the read-through met
    // drops that text when it may pass (what the index holds is kept, and
    // the file read again later); one that does not pass leaves the text.
    if (error && readThrough && extracted && !ErrorMayPass(error))
        error = 0;
    if (!error && throughError != 0 && ErrorMayPass(throughError))
        error = throughError;
    if (error)
        mReadError = error;
    else
        error = item.Recheck();
    if (error) {
        if (mLog)
            mLog->TimedLog("%s%s (%s)\n", kUnreadableFileLogPrefix, path.c_str(), ReadErrorText(error).c_str());
        content.clear();
        title = givenTitle;
        people = givenPeople;
        keywords = givenKeywords;
        otherMetadata = givenOther;
        displayName = givenDisplayName;
        date = 0;
        return;
    }
    // A file of a type read here whose reading gave nothing (damaged, cut
    // short or not of its type after all) is counted as unreadable.
    if (logged && !extracted && mLog && FileSizeOf(file) > 0)
        mLog->TimedLog("%s%s (damaged, or not a readable %s file)\n", kUnreadableFileLogPrefix, path.c_str(),
                       ReaderKind(claimedBy).c_str());

    if (!mPreferences.skipFinderComments)
        AddFinderAttributes(file, keywords, tags);

    language.clear();
    if (mIdentifyLanguage) {
        // The content is lent, not copied (it may be 100 MB of text), and
        // given back however the identification ends.
        ExtractedFields joined;
        joined.content = std::move(content);
        struct GiveBack {
            ustring& to;
            ustring& from;
            ~GiveBack() { to = std::move(from); }
        } giveBack{content, joined.content};
        joined.title = title;
        joined.people = people;
        joined.keywords = keywords;
        joined.otherMetadata = otherMetadata;
        joined.tags = tags;
        IdentifyLanguage(joined, language);
    }
}

void Extractor::AddFinderAttributes(const CFileSpec& file, ustring& keywords, ustring& tags)
{
    std::string path;
    try {
        file.GetFullPath8bit(&path);
    } catch (...) {
        return;
    }
    bool found = false;
    PlistHolder comment(CopyExtendedAttributePlist(path, kFinderCommentAttribute));
    MDImporterUtil::ExtractCFType(comment.node, keywords, found);
    PlistHolder userTags(CopyExtendedAttributePlist(path, kUserTagsAttribute));
    MDImporterUtil::ExtractCFType(userTags.node, tags, found);
}

void Extractor::IdentifyLanguage(const ExtractedFields& fields, std::string& language)
{
    CLanguageServices& services = CLanguageServices::GetLanguageServices();
    float confidence = 0;
    size_t n = std::min(fields.content.size(), kMaxLanguageUnits);
    if (n >= kMinContentUnits) {
        services.IdentifyLanguage(fields.content.data(), n, language, confidence);
        if (confidence < kMinLanguageConfidence)
            language.clear();
        return;
    }
    ustring joined;
    for (const ustring* part : {&fields.content, &fields.title, &fields.people, &fields.keywords,
                                &fields.otherMetadata, &fields.tags}) {
        if (!joined.empty() && !part->empty())
            joined.push_back(u' ');
        joined += *part;
    }
    if (joined.size() < kMinJoinedUnits)
        return;
    services.IdentifyLanguage(joined, language, confidence);
    if (confidence < (joined.size() < kShortTextUnits ? kMinShortTextConfidence : kMinLanguageConfidence))
        language.clear();
}

void Extractor::ReplaceControlChars(ustring& text)
{
    for (unsigned short& u : text)
        if ((u < 32 && u != 9 && u != 10 && u != 13) || u == 127)
            u = u' ';
}

void Extractor::Extract(const ustring& path, ExtractedFields& fields)
{
    fields = ExtractedFields();
    try {
        CFileSpec file(path, false);
        ExtractContent(file, fields.content, fields.title, fields.people, fields.keywords, fields.otherMetadata,
                       fields.tags, fields.date, fields.language, fields.displayName);
    } catch (...) {
        // Answered with what was gathered.
    }
    for (ustring* field : {&fields.content, &fields.title, &fields.people, &fields.keywords,
                           &fields.otherMetadata, &fields.tags, &fields.displayName}) {
        ReplaceControlChars(*field);
        ReplaceLoneSurrogates(*field);
    }
}

plist_t CopyExtendedAttributePlist(const std::string& path, const char* attributeName, int plistType)
{
    std::vector<char> bytes;
    if (!ReadUserAttribute(path, std::string(kUserAttributePrefix) + attributeName, kMaxAttributeBytes, bytes) ||
        bytes.empty())
        return nullptr;
    plist_t node = ParsePropertyListBytes(bytes.data(), bytes.size());
    if (node != nullptr && plistType >= 0 && plist_get_node_type(node) != static_cast<plist_type>(plistType)) {
        plist_free(node);
        return nullptr;
    }
    return node;
}
