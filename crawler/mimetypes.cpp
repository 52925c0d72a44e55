/*
 * Asks the platform for the MIME type of a name or of a file's first bytes, and lists a type's
 * parents from the freedesktop databases. ForFile tries the name and falls back to ForContent,
 * which reads the start of the file and passes it to ForData; both routes end in Guess, where an
 * empty string means "no answer". Parents takes a separate path, through a table filled once per
 * process and then just read, so threads can share it without a lock.
 */
#include "crawler/mimetypes.h"

#include "crawler/crawlerplatform.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace MimeTypes {

namespace {

constexpr const char kUnknown[] = "application/octet-stream";

// Changes ASCII letters alone, so the result does not depend on the locale.
std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The system's answer, empty for "nothing known".
std::string Guess(const char* name, const unsigned char* bytes, size_t length)
{
    std::string result = GuessSystemMimeType(name, bytes, length);
    // The generic binary type counts as no answer; without this a name of unknown kind would keep
    // ForFile from looking at the content.
    if (result == kUnknown)
        result.clear();
    return Lower(result);
}

// The folders that may hold a "mime" database, most important first.
std::vector<std::string> DataFolders()
{
    std::vector<std::string> folders;
    const char* home = std::getenv("XDG_DATA_HOME");
    if (home && *home)
        folders.emplace_back(home);
    else if (const char* h = std::getenv("HOME"); h && *h)
        folders.push_back(std::string(h) + "/.local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::stringstream split(list);
    // Empty parts are dropped: "/a::/b" gives /a and /b.
    for (std::string folder; std::getline(split, folder, ':');)
        if (!folder.empty())
            folders.push_back(folder);
    return folders;
}

// type -> parents, from every database's "subclasses" file.
const std::map<std::string, std::vector<std::string>>& ParentTable()
{
    static std::map<std::string, std::vector<std::string>> table;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const std::string& folder : DataFolders()) {
            // A folder without this file gives a stream whose first getline fails, so it adds
            // nothing.
            std::ifstream in(folder + "/mime/subclasses");
            for (std::string line; std::getline(in, line);) {
                size_t blank = line.find(' ');
                // A line such as "text/x-c text/plain" splits at index 8 into child and parent;
                // comments and lines without a blank are skipped.
                if (line.empty() || line[0] == '#' || blank == std::string::npos)
                    continue;
                std::string child = Lower(line.substr(0, blank)), parent = Lower(line.substr(blank + 1));
                std::vector<std::string>& parents = table[child];
                // Several databases may state the same pair; it is kept once, at the place of the
                // more important folder.
                if (std::find(parents.begin(), parents.end(), parent) == parents.end())
                    parents.push_back(parent);
            }
        }
    });
    return table;
}

}  // namespace

bool IsMimeType(const std::string& identifier)
{
    size_t slash = identifier.find('/');
    return slash != std::string::npos && slash > 0 && slash + 1 < identifier.size() &&
           identifier.find('/', slash + 1) == std::string::npos;
}

std::string ForName(const std::string& name)
{
    return name.empty() ? std::string() : Guess(name.c_str(), nullptr, 0);
}

std::string ForData(const unsigned char* bytes, size_t length)
{
    return length == 0 ? std::string() : Guess(nullptr, bytes, length);
}

std::string ForFile(const std::string& path, const std::string& name)
{
    std::string type = ForName(name);
    return type.empty() ? ForContent(path) : type;
}

std::string ForContent(const std::string& path)
{
    unsigned char bytes[kSniffBytes];
    size_t got = 0;
    if (!ReadFileStart(path, bytes, sizeof bytes, &got))
        return {};
    return got > 0 ? ForData(bytes, got) : std::string();
}

std::vector<std::string> Parents(const std::string& mimeType)
{
    const std::string type = Lower(mimeType);
    std::vector<std::string> parents;
    const auto& table = ParentTable();
    if (auto found = table.find(type); found != table.end())
        parents = found->second;
    // Added after the database's own parents and not twice; text/plain is left out so that it does
    // not become its own parent.
    if (type.rfind("text/", 0) == 0 && type != "text/plain" &&
        std::find(parents.begin(), parents.end(), "text/plain") == parents.end())
        parents.push_back("text/plain");
    return parents;
}

}  // namespace MimeTypes
