/*
 * Reads n-gram count tables from map files and picks the language whose table correlates best with
 * a text. LanguageGuesser keeps the loaded maps; Guess hashes the text's n-grams into the same
 * buckets as LoadMapFile, so the two vectors can be compared bucket by bucket.
 * CLanguageServicesGeneric wraps the guesser and brings UTF-8 and UTF-16 input to one UTF-8 path.
 * Definitions have to be loaded first: until a load succeeds, that engine answers an empty
 * language with confidence 0.
 */
#include "crawler/languageidentifier.h"

#include <dirent.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "foundation/platform/filespec.h"
#include "foundation/text/utfconverter.h"

namespace {

// Counts are whole numbers, so a single 1 among 4096 buckets already gives a deviation of about
// 0.0156. Only a vector with the same count in all buckets falls below this limit.
constexpr double kFlatDeviation = 0.00001;

bool StartsWith(const char* line, const char* prefix)
{
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}

// The first word after a "Name:" prefix.
std::string FirstWord(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    const char* end = text;
    while (*end && *end != ' ' && *end != '\t' && *end != '\r' && *end != '\n')
        ++end;
    return std::string(text, end);
}

// Both vectors need ComputeStatistics first. The deviations divide out the scale, so a short text
// can be compared with a map made from a large corpus. A flat vector scores 0, which also avoids
// dividing by zero.
double Correlation(const LanguageMap& a, const LanguageMap& b)
{
    if (a.deviation < kFlatDeviation || b.deviation < kFlatDeviation)
        return 0;
    double sum = 0;
    for (int i = 0; i < LanguageMap::kBuckets; ++i)
        sum += (a.counts[i] - a.mean) * (b.counts[i] - b.mean);
    return sum / LanguageMap::kBuckets / a.deviation / b.deviation;
}

}  // namespace

std::string InstalledLanguageMapsFolder()
{
    return std::string(WIMBREL_DATA_DIR "/") + kLanguageMapsFolderName;
}

uint32_t LanguageCRC32(const char* bytes, size_t length)
{
    if (length == 0)
        return 0;
    return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(bytes), static_cast<uInt>(length)));
}

// Divides by the bucket count, not by one less, to match Correlation; a vector compared with
// itself then scores 1. Call it again after any change to the counts.
void LanguageMap::ComputeStatistics()
{
    double sum = 0;
    for (int c : counts)
        sum += c;
    mean = sum / kBuckets;
    double squares = 0;
    for (int c : counts)
        squares += (c - mean) * (c - mean);
    deviation = std::sqrt(squares / kBuckets);
}

void LanguageGuesser::Unload()
{
    mMaps.clear();
}

// Adds to the maps already loaded; the caller unloads first when it wants a replacement. A file
// that fails is skipped and not counted, and the others still load.
int LanguageGuesser::LoadFolder(const std::string& folder, const std::vector<std::string>* restriction)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return 0;
    std::vector<std::string> names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() < 3 || name.compare(name.size() - 3, 3, ".lm") != 0)
            continue;
        if (restriction != nullptr) {
            // Whole codes only: "e.lm" is not taken for "en".
            std::string base = name.substr(0, name.find('.'));
            if (std::find(restriction->begin(), restriction->end(), base) == restriction->end())
                continue;
        }
        names.push_back(name);
    }
    closedir(dir);
    // readdir gives no fixed order. Sorting fixes the order of the maps, which decides ties in
    // Guess.
    std::sort(names.begin(), names.end());
    int loaded = 0;
    for (const std::string& name : names)
        if (LoadMapFile(folder + "/" + name))
            ++loaded;
    return loaded;
}

bool LanguageGuesser::LoadMapFile(const std::string& path)
{
    FILE* file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        mError = true;
        mErrorText = "Can't open LangMapFile '" + path + "'\n";
        return false;
    }
    LanguageMap map;
    char line[kMaxLineBytes + 1];
    while (std::fgets(line, sizeof line, file)) {
        // An n-gram that begins with a blank is therefore written with a leading '_' in the map
        // file.
        if (line[0] == '\t' || line[0] == ' ' || line[0] == '#')
            continue;
        if (StartsWith(line, "Charset:")) {
            map.charset = FirstWord(line + 8);
            continue;
        }
        if (StartsWith(line, "Language:")) {
            map.language = FirstWord(line + 9);
            continue;
        }
        char* tab = std::strchr(line, '\t');
        if (tab == nullptr)
            continue;
        size_t length = static_cast<size_t>(tab - line);
        if (length == 0 || length > LanguageMap::kMaxNGram)
            continue;
        // atoi gives 0 for text that is not a number, so such a line is dropped together with a
        // real count of 0.
        int count = std::atoi(tab + 1);
        if (count == 0)
            continue;
        std::string ngram(line, length);
        // Must happen before hashing: "th_" has to land in the bucket that CountNGrams uses for
        // "th" and a blank.
        std::replace(ngram.begin(), ngram.end(), '_', ' ');
        map.counts[LanguageCRC32(ngram.data(), ngram.size()) & 0xFFF] = count;
    }
    // Asked before fclose, after which the stream may not be used. It catches, for instance, a
    // folder named like a map, which can open for reading but fails on the first read.
    bool readError = std::ferror(file) != 0;
    std::fclose(file);
    if (readError) {
        mError = true;
        mErrorText = "Can't open LangMapFile '" + path + "'\n";
        return false;
    }
    if (map.language.empty()) {
        mError = true;
        mErrorText = "No language definition in LangMapFile '" + path + "'\n";
        return false;
    }
    if (map.charset.empty()) {
        mError = true;
        mErrorText = "No charset definition in LangMapFile '" + path + "'\n";
        return false;
    }
    map.ComputeStatistics();
    mMaps.push_back(std::move(map));
    return true;
}

// Starts at each usable byte and counts the 1 to 6 byte sequences from there, so "the" gives t,
// th, the, h, he, e. N-grams are bytes, not characters, and may split a UTF-8 sequence.
void LanguageGuesser::CountNGrams(const char* text, size_t length, LanguageMap& map)
{
    std::fill(map.counts.begin(), map.counts.end(), 0);
    // Read as unsigned: with a signed char, bytes from 0x80 up would be negative and dropped as
    // control bytes.
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    // Starting as a blank keeps leading blanks from beginning an n-gram.
    unsigned char previous = ' ';
    for (size_t p = 0; p < length; ++p) {
        if (s[p] < 0x20 || (s[p] == ' ' && previous == ' '))
            continue;
        previous = s[p];
        char ngram[LanguageMap::kMaxNGram];
        size_t taken = 0;
        unsigned char last = 0;
        for (size_t q = p; q < length && taken < LanguageMap::kMaxNGram; ++q) {
            // Control bytes vanish and runs of blanks shrink to one inside the n-gram too, so "a
            // b" yields the same counts as "a b".
            if (s[q] < 0x20 || (s[q] == ' ' && taken > 0 && last == ' '))
                continue;
            ngram[taken++] = static_cast<char>(s[q]);
            last = s[q];
            map.counts[LanguageCRC32(ngram, taken) & 0xFFF] += 1;
        }
    }
}

void LanguageGuesser::Guess(const char* text, size_t length, std::string& language, float& confidence) const
{
    language.clear();
    confidence = 0;
    if (mMaps.empty())
        return;
    LanguageMap document;
    CountNGrams(text, length, document);
    document.ComputeStatistics();
    if (document.deviation < kFlatDeviation)
        return;  // nothing to compare: no language rather than an arbitrary one

    // Below the lowest possible correlation of -1, so any real score replaces it.
    double best = -2, second = -2;
    const LanguageMap* bestMap = nullptr;
    for (const LanguageMap& map : mMaps) {
        double score = Correlation(map, document);
        // Strictly greater, so of equal scores the earlier map wins.
        if (bestMap == nullptr || score > best) {
            second = best;
            best = score;
            bestMap = &map;
        } else if (score > second) {
            second = score;
        }
    }
    // No positive correlation means no language; it also keeps the division below away from zero.
    if (best <= 0)
        return;
    language = bestMap->language;
    if (mMaps.size() == 1)
        confidence = 1;
    else
        confidence = static_cast<float>(1 - std::max(0.0, second) / best);
}

// ---- engines ----

void CLanguageServicesBase::IdentifyLanguage(const std::string& utf8, std::string& language, float& confidence)
{
    IdentifyLanguage(utf8.data(), utf8.size(), language, confidence);
}

// Default for engines that work on UTF-16; the n-gram engine overrides it to use the bytes
// directly.
void CLanguageServicesBase::IdentifyLanguage(const char* utf8, size_t length, std::string& language,
                                             float& confidence)
{
    ustring text;
    CUTFConverter::ConvertUTF8toUTF16(utf8, static_cast<int>(length), text);
    IdentifyLanguage(text.data(), text.size(), language, confidence);
}

void CLanguageServicesBase::IdentifyLanguage(const ustring& text, std::string& language, float& confidence)
{
    IdentifyLanguage(text.data(), text.size(), language, confidence);
}

void CLanguageServicesGeneric::LoadLanguageDefinitions(const CFileSpec& folder,
                                                       const std::vector<std::string>* accepted)
{
    // Dropped before the folder is examined, so a missing folder or an exception leaves no
    // definitions instead of the old ones.
    mGuesser.Unload();
    mLoaded = false;
    std::string path;
    try {
        if (!folder.Exist() || !folder.IsFolder(true))
            return;
        folder.GetFullPath8bit(&path);
    } catch (...) {
        return;
    }
    mLoaded = mGuesser.LoadFolder(path, accepted) > 0;
}

void CLanguageServicesGeneric::IdentifyLanguage(const char* utf8, size_t length, std::string& language,
                                                float& confidence)
{
    if (!mLoaded) {
        language.clear();
        confidence = 0;
        return;
    }
    mGuesser.Guess(utf8, length, language, confidence);
}

void CLanguageServicesGeneric::IdentifyLanguage(const unsigned short* units, size_t count, std::string& language,
                                                float& confidence)
{
    std::string utf8;
    CUTFConverter::ConvertUTF16toUTF8(units, static_cast<int>(count), utf8);
    IdentifyLanguage(utf8.data(), utf8.size(), language, confidence);
}

CLanguageServices::CLanguageServices() : mEngine(std::make_unique<CLanguageServicesGeneric>()) {}

CLanguageServices& CLanguageServices::GetLanguageServices()
{
    // Never deleted, so no destructor runs at exit and the reference stays valid until the process
    // ends.
    static CLanguageServices* sServices = new CLanguageServices;
    return *sServices;
}
