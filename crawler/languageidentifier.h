#pragma once
// Language identification of extracted text by character n-grams.
//
// Language map file (".lm", one per language, UTF-8 n-grams), read by line:
//   # comment            lines starting with '#', a TAB or a blank are ignored
//   Language: en         the name reported for this map
//   Charset: utf-8       required, else the map is incomplete
//   th_\t1234            n-gram (1 to 6 bytes, '_' stands for a blank), TAB, count
// Each count goes into bucket CRC-32(n-gram) & 0xFFF (a later n-gram in the
// same bucket replaces the count). A document is scored against each map by
// the Pearson correlation of the 4096 bucket counts; the best map's language
// wins.
//
// CLanguageServices is the process-wide service (GetLanguageServices); it is
// created on first use and lives as long as the process. Crawler thread only.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/ustring.h"

class CFileSpec;

// The folder of the shipped maps inside the crawler's resources
// (installed as <prefix>/share/wimbrel/maps utf8).
inline constexpr const char kLanguageMapsFolderName[] = "maps utf8";
// The installed maps folder.
std::string InstalledLanguageMapsFolder();

// CRC-32 as in zlib (reflected, polynomial 0xEDB88320); 0 for no bytes.
uint32_t LanguageCRC32(const char* bytes, size_t length);

struct LanguageMap {
    static constexpr int kBuckets = 4096;
    static constexpr size_t kMaxNGram = 6;

    std::string language;
    std::string charset;
    std::vector<int> counts = std::vector<int>(kBuckets, 0);
    double mean = 0;
    double deviation = 0;

    void ComputeStatistics();
};

// The n-gram guesser over a set of loaded maps.
class LanguageGuesser {
public:
    // Longest map-file line read.
    static constexpr size_t kMaxLineBytes = 999;

    void Unload();
    // Loads every "*.lm" file of the folder; with a restriction list, only
    // those whose base name (up to the first '.') is one of the codes.
    // Returns the number of maps loaded.
    int LoadFolder(const std::string& folder, const std::vector<std::string>* restriction);
    // False (and the error text set) when the file cannot be read or lacks
    // its Language: or Charset: line.
    bool LoadMapFile(const std::string& path);
    // The n-gram counts of a text.
    static void CountNGrams(const char* text, size_t length, LanguageMap& map);
    // The best language for the text, empty when no map is loaded or the
    // text has no n-grams to compare (a flat count vector).
    void Guess(const char* text, size_t length, std::string& language, float& confidence) const;

    size_t MapCount() const { return mMaps.size(); }
    const std::vector<LanguageMap>& Maps() const { return mMaps; }
    bool HasError() const { return mError; }
    const std::string& ErrorText() const { return mErrorText; }

private:
    std::vector<LanguageMap> mMaps;
    bool mError = false;
    std::string mErrorText;
};

// The engine interface.
class CLanguageServicesBase {
public:
    virtual ~CLanguageServicesBase() = default;
    // Replaces the loaded definitions with those of the folder (none for a
    // folder that is empty or missing); accepted: the codes that may be
    // reported, or null for any.
    virtual void LoadLanguageDefinitions(const CFileSpec& folder, const std::vector<std::string>* accepted) = 0;
    virtual void IdentifyLanguage(const std::string& utf8, std::string& language, float& confidence);
    virtual void IdentifyLanguage(const char* utf8, size_t length, std::string& language, float& confidence);
    virtual void IdentifyLanguage(const ustring& text, std::string& language, float& confidence);
    virtual void IdentifyLanguage(const unsigned short* units, size_t count, std::string& language,
                                  float& confidence) = 0;
};

// The n-gram engine.
class CLanguageServicesGeneric : public CLanguageServicesBase {
public:
    void LoadLanguageDefinitions(const CFileSpec& folder, const std::vector<std::string>* accepted) override;
    using CLanguageServicesBase::IdentifyLanguage;
    void IdentifyLanguage(const char* utf8, size_t length, std::string& language, float& confidence) override;
    void IdentifyLanguage(const unsigned short* units, size_t count, std::string& language,
                          float& confidence) override;

    bool Loaded() const { return mLoaded; }
    const LanguageGuesser& Guesser() const { return mGuesser; }

private:
    LanguageGuesser mGuesser;
    bool mLoaded = false;
};

class CLanguageServices {
public:
    static CLanguageServices& GetLanguageServices();

    void LoadLanguageDefinitions(const CFileSpec& folder, const std::vector<std::string>* accepted)
    {
        mEngine->LoadLanguageDefinitions(folder, accepted);
    }
    template <typename... Args>
    void IdentifyLanguage(Args&&... args)
    {
        mEngine->IdentifyLanguage(std::forward<Args>(args)...);
    }
    CLanguageServicesBase& Engine() { return *mEngine; }

private:
    CLanguageServices();
    std::unique_ptr<CLanguageServicesBase> mEngine;
};
