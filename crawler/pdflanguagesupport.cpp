/*
 * Sets up poppler's global settings and, once a language-support folder is registered, points them
 * at a private folder of symbolic links. RegisterFolder has MakeFolder build that folder from the
 * installed data, sends each recognised entry through a parse method to Link, and calls Install
 * last. Install replaces globalParams as a whole, so no document should be in use while a folder
 * is registered.
 */
#include "crawler/pdflanguagesupport.h"

#include <poppler/Error.h>
#include <poppler/GlobalParams.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// The subfolders MakeFolder creates; the kind passed to Link must be one of these, or the link has
// no folder to go in.
const char* const kKinds[] = {"cMap", "cidToUnicode", "nameToUnicode", "unicodeMap"};
// Poppler's text output: UTF-16 big-endian without a mark.
const char kTextEncoding[] = "UTF-16";

void QuietErrors(ErrorCategory, Goffset, const char*) {}

// The text must be longer than the suffix, so a file named just ".unicodeMap" does not match and
// Stem has a name left to return.
bool EndsWith(const std::string& text, const std::string& suffix)
{
    return text.size() > suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string Stem(const std::string& path, const std::string& suffix)
{
    std::string name = fs::path(path).filename().string();
    return name.substr(0, name.size() - suffix.size());
}

}  // namespace

GlobalParamsCustom::GlobalParamsCustom(const std::string& popplerData) : mPopplerData(popplerData)
{
    Install();
}

bool GlobalParamsCustom::MakeFolder()
{
    // Later registrations reuse the folder, which keeps the links made before.
    if (!mFolder.empty())
        return true;
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wimbrel-pdf-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real name; the folder is open
    // to this user alone.
    if (mkdtemp(pattern.data()) == nullptr)
        return false;
    // Must be set before the loop, as Link refuses to work while mFolder is empty.
    mFolder = pattern;
    std::error_code error;
    for (const char* kind : kKinds) {
        fs::create_directory(mFolder + "/" + kind, error);
        // A kind the installed data lacks gives an empty iteration, not a failure.
        for (const auto& entry : fs::directory_iterator(mPopplerData + "/" + kind, error))
            Link(kind, entry.path().filename().string(), entry.path().string());
    }
    return true;
}

GlobalParamsCustom::~GlobalParamsCustom()
{
    // The settings go before the folder they point to. remove_all deletes the links, not the files
    // behind them.
    globalParams.reset();
    if (!mFolder.empty()) {
        std::error_code error;
        fs::remove_all(mFolder, error);
    }
}

void GlobalParamsCustom::Install()
{
    const char* folder = !mFolder.empty() ? mFolder.c_str() : mPopplerData.empty() ? nullptr : mPopplerData.c_str();
    globalParams = std::make_unique<GlobalParams>(folder);
    // These settings belong to the new object, so they are applied again at each remake.
    globalParams->setTextEncoding(kTextEncoding);
    globalParams->setErrQuiet(true);
    setErrorCallback(QuietErrors);
}

bool GlobalParamsCustom::Link(const char* kind, const std::string& name, const std::string& target)
{
    if (mFolder.empty() || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return false;
    std::string link = mFolder + "/" + kind + "/" + name;
    std::error_code error;
    // create_symlink fails on an existing name; removing it first lets a registered entry replace
    // an installed one.
    fs::remove(link, error);
    // The target is made absolute because a relative one would be resolved from the link's own
    // folder.
    fs::create_symlink(fs::absolute(target, error), link, error);
    return !error;
}

bool GlobalParamsCustom::parseCMapDir(const std::string& folder)
{
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        std::string name = entry.path().filename().string();
        // "Adobe-Japan1-0" links the whole folder as cMap/Adobe-Japan1; the search ends at the
        // first such entry.
        if (name.rfind("Adobe-", 0) == 0 && EndsWith(name, "-0"))
            return Link("cMap", name.substr(0, name.size() - 2), folder);
    }
    return false;
}

bool GlobalParamsCustom::parseCIDToUnicode(const std::string& file)
{
    return Link("cidToUnicode", Stem(file, ".cidToUnicode"), file);
}

bool GlobalParamsCustom::parseNameToUnicode(const std::string& file)
{
    return Link("nameToUnicode", Stem(file, ".nameToUnicode"), file);
}

bool GlobalParamsCustom::parseUnicodeMap(const std::string& file)
{
    return Link("unicodeMap", Stem(file, ".unicodeMap"), file);
}

bool GlobalParamsCustom::RegisterFolder(const std::string& folder)
{
    std::error_code error;
    // Opened before MakeFolder, so an unreadable folder leaves no private folder behind.
    fs::directory_iterator entries(folder, error);
    if (error || !MakeFolder())
        return false;
    for (const auto& entry : entries) {
        std::string name = entry.path().filename().string();
        std::string path = entry.path().string();
        if (name == "CMap" && entry.is_directory(error))
            parseCMapDir(path);
        else if (EndsWith(name, ".cidToUnicode"))
            parseCIDToUnicode(path);
        else if (EndsWith(name, ".nameToUnicode"))
            parseNameToUnicode(path);
        else if (EndsWith(name, ".unicodeMap"))
            parseUnicodeMap(path);
    }
    // Remade after all links are in place, so that the new settings start from the complete
    // folder.
    Install();
    return true;
}
