// Content benchmark: the crawler's extractor chain, in this process, over
// every regular file of a folder (by default /usr/share/doc), once with the
// importer plug-ins of the build tree disabled ("before") and once with them
// ("after"). Prints for each: files, the share of files that got content,
// MB read and MB a second. Then the share of texts whose language is guessed
// right, over the vim tutor translations (when installed) in six encodings.
//
//   content_bench [--folder DIR] [--max-files N]

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "crawler/extractorregistry.h"
#include "foundation/settings/preferences.h"
#include "foundation/text/utfconverter.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kTutorFolder[] = "/usr/share/vim/vim90/tutor/";
const char* const kPlugins[] = {"TextImporter", "HTMLImporter", "OfficeImporter"};

// Gathers the list once for both passes, so "before" and "after" measure the same files. Directory
// order is unspecified, so a small maxFiles picks whichever files the walk meets first. A folder
// that can't be opened leaves the iterator at its end and gives an empty list.
std::vector<std::string> Files(const std::string& folder, size_t maxFiles)
{
    std::vector<std::string> files;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, error), end;
         it != end && files.size() < maxFiles; it.increment(error)) {
        if (error)
            break;
        // is_regular_file follows links, so the second test is what keeps links to files out.
        if (it->is_regular_file(error) && !it->is_symlink(error))
            files.push_back(it->path().string());
    }
    return files;
}

// Enabling removes the key instead of storing an empty list. The setting outlives the call, and
// each Pass builds its own Extractor afterwards, so no instance spans two settings.
void SetPlugins(bool enabled)
{
    CPreferences preferences("com.velmor.Wimbrel");
    if (enabled)
        preferences.Remove("DisabledMDImporters");
    else
        preferences.SetStringArray("DisabledMDImporters", {std::begin(kPlugins), std::end(kPlugins)});
    preferences.Synchronize();
}

// Returns the same object it was given; the callers here ignore the result.
Extractor& Registry(Extractor& registry)
{
    // The lambda runs at once, because the converter fills an output parameter and can't be used
    // directly as the argument. The build folder macro must be a string literal, since it is
    // joined to the suffix at compile time.
    registry.SetMguesserMapsPath(
        [] {
            ustring path;
            CUTFConverter::ConvertUTF8toUTF16(WIMBREL_BINARY_DIR_FOR_BENCH "/Resources/maps utf8", path);
            return path;
        }());
    return registry;
}

void Pass(const char* label, const std::vector<std::string>& files)
{
    Extractor registry;
    Registry(registry);
    size_t withContent = 0;
    double megabytes = 0;
    const auto start = Clock::now();
    for (const std::string& path : files) {
        // Fresh for each file, so content from the previous one can't be counted again.
        ExtractedFields fields;
        ustring upath;
        CUTFConverter::ConvertUTF8toUTF16(path, upath);
        registry.Extract(upath, fields);
        std::error_code error;
        // Counts the size on disk, whether or not content came out, in units of a million bytes:
        // 2,500,000 bytes add 2.5.
        megabytes += static_cast<double>(fs::file_size(path, error)) / 1e6;
        withContent += !fields.content.empty();
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-7s files %zu, with content %zu (%.1f %%), %.1f MB in %.2f s, %.2f MB/s, %.3f s per MB\n", label,
                files.size(), withContent, files.empty() ? 0.0 : 100.0 * withContent / files.size(), megabytes,
                seconds, megabytes / seconds, seconds / megabytes);
}

// Runs with whatever plug-in setting the last SetPlugins call left, which in main is enabled.
void Languages()
{
    const char* const languages[] = {"en", "de", "es", "fr", "it", "ja", "nl", "pt", "ru", "sv"};
    Extractor registry;
    Registry(registry);
    // The process number keeps simultaneous runs out of each other's folder.
    const std::string scratch = fs::temp_directory_path() / ("content_bench_" + std::to_string(getpid()));
    fs::create_directories(scratch);
    int right = 0, total = 0;
    for (const char* language : languages) {
        // English is the file with no suffix, "tutor"; German is "tutor.de.utf-8". A translation
        // that can't be opened is skipped and doesn't count in the total.
        const std::string source =
            std::string(kTutorFolder) + "tutor" + (std::string(language) == "en" ? "" : std::string(".") + language + ".utf-8");
        std::ifstream in(source, std::ios::binary);
        if (!in)
            continue;
        std::stringstream text;
        text << in.rdbuf();
        ustring units;
        CUTFConverter::ConvertUTF8toUTF16(text.str(), units);
        std::string le, be;
        // Splits by shifting, so the result doesn't depend on the machine's byte order: 0x00E9
        // becomes E9 00 in le and 00 E9 in be.
        for (unsigned short u : units) {
            le += static_cast<char>(u & 0xFF), le += static_cast<char>(u >> 8);
            be += static_cast<char>(u >> 8), be += static_cast<char>(u & 0xFF);
        }
        const std::pair<const char*, std::string> forms[] = {
            {"UTF-8", text.str()},       {"UTF-8 with mark", "\xEF\xBB\xBF" + text.str()},
            {"UTF-16LE", le},            {"UTF-16LE with mark", "\xFF\xFE" + le},
            {"UTF-16BE", be},            {"UTF-16BE with mark", "\xFE\xFF" + be},
        };
        for (const auto& [form, bytes] : forms) {
            const std::string path = scratch + "/" + language + ".txt";
            // The unnamed stream is destroyed at the end of this statement, which flushes and
            // closes the file before Extract reads it. All six forms reuse one path, hence the
            // truncation.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
            ExtractedFields fields;
            ustring upath;
            CUTFConverter::ConvertUTF8toUTF16(path, upath);
            registry.Extract(upath, fields);
            ++total;
            if (fields.language == language)
                ++right;
            else
                std::printf("language: %s as %s guessed \"%s\"\n", language, form, fields.language.c_str());
        }
    }
    fs::remove_all(scratch);
    // Each translation found adds six to total, so 54 right out of 60 prints 90.0 %.
    if (total)
        std::printf("language: %d of %d texts guessed right (%.1f %%)\n", right, total, 100.0 * right / total);
    else
        std::printf("language: no texts in %s\n", kTutorFolder);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string folder = "/usr/share/doc";
    // The largest size_t, in effect no limit.
    size_t maxFiles = static_cast<size_t>(-1);
    // Reads arguments in name and value pairs; an unknown name is passed over together with its
    // value.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--folder")
            folder = argv[i + 1];
        else if (arg == "--max-files")
            maxFiles = static_cast<size_t>(std::atoll(argv[i + 1]));
    }
    // Settings of this run only.
    const std::string home = fs::temp_directory_path() / ("content_bench_home_" + std::to_string(getpid()));
    fs::create_directories(home);
    // Set before any CPreferences or Extractor exists, so neither can look up these folders too
    // early. The final 1 replaces values already in the environment.
    setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);

    const std::vector<std::string> files = Files(folder, maxFiles);
    SetPlugins(false);
    Pass("before", files);
    SetPlugins(true);
    Pass("after", files);
    Languages();
    fs::remove_all(home);
    return 0;
}
