#pragma once
// Extractor: the crawler's chain of content extractors. Built once when the
// crawler starts, in a fixed order that two preferences change:
//
//   iCal, TN, [thresher if PreferThresher], [PDF if PreferXpdf], [MDI],
//   NSAttribStr, [thresher unless PreferThresher], [PDF unless PreferXpdf],
//   FileType
//
// The Word extractor ("thresher") and the importer extractor ("MDI") come
// from extractorslots.h; a slot whose factory gives nothing is left out.
//
// For the walk, GetExtractor names the first extractor that accepts a file
// and its item type. For an Extract request, Extract runs the accepting
// extractors until one succeeds (each gets fresh fields and a deadline), adds
// the Finder comment and tags from the file's extended attributes, replaces
// control characters and identifies the language. It always answers: a
// failure or an exception leaves the fields empty (logged), never unanswered.
//
// Owns its extractors. Crawler thread only, except ProcessAbortHandler.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <plist/plist.h>

#include "crawler/extractor.h"
#include "foundation/core/ustring.h"

class CFileSpec;
class CLogFile;

// The preferences the registry reads (domains "com.velmor.Wimbrel", then
// "com.velmor.WimbrelPro").
struct ExtractorPreferences {
    bool preferThresher = false;
    bool preferXpdf = true;
    bool skipFinderComments = false;
    // Absent: identify among every language; "": no identification;
    // otherwise blank-separated language codes.
    std::optional<std::string> restrictLanguageIdentification;
    // Longest time one file's extraction may take; 0 for no limit.
    long long extractionTimeLimitSeconds = 120;

    // Reads the preferences (moving the old key "PrefereThresher" to
    // "PreferThresher" in each domain first).
    static ExtractorPreferences Read();
};

// The fields of one FileContent result.
struct ExtractedFields {
    ustring content;
    ustring title;
    ustring people;
    ustring keywords;
    ustring otherMetadata;
    ustring tags;
    ustring displayName;
    long date = 0;
    std::string language;
};

class Extractor {
public:
    // Log option bit 4 (value 0x10): write the path of every file before
    // extracting it. Clear in the crawler's own options (0xc5).
    static constexpr uint32_t kLogExtractedPaths = 1u << 4;
    // Start of the log line that names a file that could not be read (no
    // permission, vanished, I/O error): it is indexed by its name only.
    static constexpr const char* kUnreadableFileLogPrefix = "No content, the file cannot be read: ";
    // Preference naming the time limit of one file's extraction, in seconds.
    static constexpr const char* kTimeLimitPreference = "ExtractionTimeLimit";

    Extractor();
    explicit Extractor(const ExtractorPreferences& preferences);
    ~Extractor();
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    // The crawler's log (borrowed; may stay null).
    void SetLog(CLogFile* log) { mLog = log; }
    // Whether a symbolic link in the place of the files extracted next is
    // followed (by default it is).
    void SetFollowLink(bool follow) { mFollowLink = follow; }
    // The system error number (or kNotFileOrFolder) that kept the last
    // ExtractContent from opening its file or reading it whole, 0 when
    // none; cleared. (A file found changed once read is the indexer's to
    // see.)
    int TakeReadError() { return std::exchange(mReadError, 0); }
    // The crawler's installation path, handed to the importer extractor.
    void SetCrawlerPath(const std::string& bundlePath);
    // The PDF language-support folder (CMaps, Unicode tables); empty: none.
    void SetXPDFLanguageSupport(const ustring& folder);
    // Loads the language maps from an existing folder; anything else is passed over.
    void SetMguesserMapsPath(const ustring& folder);
    void ProcessAbortHandler();

    // The first extractor that accepts the file (null when none) and the
    // file's item type: 14 for a folder nobody accepts, 15 by default.
    BasicExtractor* GetExtractor(const CFileSpec& file, WBItemType& type);

    // Runs the chain, adds Finder comment and tags and the language. Never throws.
    void ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                        ustring& keywords, ustring& otherMetadata, ustring& tags, long& date,
                        std::string& language, ustring& displayName);

    // Everything an Extract request answers for the file at path (UTF-16),
    // control characters replaced. Never throws.
    void Extract(const ustring& path, ExtractedFields& fields);

    // Units below 32 other than TAB, LF and CR, and DEL, become blanks.
    static void ReplaceControlChars(ustring& text);

    // Short names of the extractors, in chain order.
    std::vector<std::string> ChainNames() const;
    const ExtractorPreferences& Preferences() const { return mPreferences; }
    // Adds an extractor at the end of the chain (tests).
    void AppendExtractorForTesting(std::unique_ptr<BasicExtractor> extractor);

private:
    void BuildChain();
    void AddFinderAttributes(const CFileSpec& file, ustring& keywords, ustring& tags);
    void IdentifyLanguage(const ExtractedFields& fields, std::string& language);

    ExtractorPreferences mPreferences;
    CLogFile* mLog = nullptr;
    std::vector<std::unique_ptr<BasicExtractor>> mExtractors;
    bool mIdentifyLanguage = true;
    bool mFollowLink = true;
    int mReadError = 0;
    bool mRestricted = false;
    std::vector<std::string> mAllowedLanguages;
};

// Reads the extended attribute name (the Mac name; read under "user." here)
// of the file at path and parses it as a property list (XML or binary).
// Returns the node (the caller frees it with plist_free) or null
// when it is missing, unreadable or not a property list. plistType, when
// not negative, is the plist_type the value must have.
plist_t CopyExtendedAttributePlist(const std::string& path, const char* attributeName, int plistType = -1);
