#include "crawler/crawler.h"

bool Crawler::MatchFilename(const ustring& name, const ustring& pattern)
{
    constexpr unsigned short kStar = '*';
    if (pattern.empty())
        return name.empty();
    if (pattern.size() == 1 && pattern[0] == kStar)
        return true;
    const bool leading = pattern.front() == kStar;
    const bool trailing = pattern.back() == kStar;
    if (leading && trailing && pattern.size() >= 3)
        return name.find(pattern.substr(1, pattern.size() - 2)) != ustring::npos;
    if (leading) {
        const ustring tail = pattern.substr(1);
        return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    }
    if (trailing) {
        const ustring head = pattern.substr(0, pattern.size() - 1);
        return name.compare(0, head.size(), head) == 0;
    }
    return name == pattern;
}

void Crawler::Crawl(const CFileSpec& item, CrawlerCommand::PathFlags flags, const std::vector<ustring>* ignoreFolders,
                    const std::vector<ustring>* insideFolderPatterns, const std::vector<ustring>* filePatterns,
                    bool parentVisible)
{
    // The walk is not there yet: a session reports nothing.
    (void)item;
    (void)flags;
    (void)ignoreFolders;
    (void)insideFolderPatterns;
    (void)filePatterns;
    (void)parentVisible;
    ProcessPendingCommands();
}
