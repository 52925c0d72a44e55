/*
 * Gives importer plug-ins bounded file reading, UTF-8 checks and conversion, tidying of short
 * values, and attribute setting that skips empty values. ReadFile opens through OpenFile, so it
 * reads regular files only and takes the size from the descriptor it then reads. SplitKeywords
 * passes each piece through OneLine. Nothing is kept between calls, and Attributes merely borrows
 * the host's callbacks and dictionary, which must outlive it.
 */
#include "importers/common/pluginsupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace ImporterSupport {

int OpenFile(const char* path, struct stat& status)
{
    // A pipe put in the file's place is not waited on, and a link there is
    // not followed (the crawler names a followed link's file itself).
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    // The type is checked on the open descriptor, so the file checked is the file read. O_NONBLOCK
    // matters just for the open and is cleared so that later reads behave as usual.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        close(fd);
        return -1;
    }
    // The caller owns the descriptor and closes it.
    return fd;
}

bool ReadFile(const char* path, size_t limit, std::string& bytes, bool* cut)
{
    bytes.clear();
    struct stat status;
    const int fd = OpenFile(path, status);
    if (fd < 0)
        return false;
    const size_t size = static_cast<size_t>(status.st_size);
    // The size is fixed here: bytes added to the file later are not read.
    bytes.resize(size < limit ? size : limit);
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t got = read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            close(fd);
            bytes.clear();
            return false;
        }
        // The file became shorter after fstat; what was read is kept, and the resize below drops
        // the unused rest.
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    close(fd);
    bytes.resize(done);
    // Written on success only. A 10-byte file with limit 4 gives 4 bytes and true; a file of
    // exactly limit bytes gives false.
    if (cut)
        *cut = size > limit;
    return true;
}

bool IsUTF8(const std::string& bytes)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        int extra;
        unsigned long cp, min;
        // C0 and C1 could only begin overlong forms, and F5 and above would pass U+10FFFF, so they
        // are refused along with stray continuation bytes.
        if (c >= 0xC2 && c <= 0xDF)
            extra = 1, cp = c & 0x1F, min = 0x80;
        else if (c >= 0xE0 && c <= 0xEF)
            extra = 2, cp = c & 0x0F, min = 0x800;
        else if (c >= 0xF0 && c <= 0xF4)
            extra = 3, cp = c & 0x07, min = 0x10000;
        else
            return false;
        // The last continuation byte, at i + extra, must lie inside the string: E2 82 alone has n
        // = 2 and extra = 2, and is refused.
        if (i + static_cast<size_t>(extra) >= n)
            return false;
        for (int j = 1; j <= extra; ++j) {
            if ((s[i + j] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + j] & 0x3F);
        }
        // Refuses overlong forms and surrogates: E0 80 80 decodes to 0, below its minimum 0x800,
        // and ED A0 80 decodes to 0xD800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += static_cast<size_t>(extra) + 1;
    }
    return true;
}

std::string ToUTF8(const ustring& text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned long cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600; the second unit is then skipped.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        } else if (cp == 0) {
            cp = ' ';
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string OneLine(const std::string& text)
{
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            // The blank is only noted here and written before the next visible character, so
            // blanks at either end never reach out.
            blank = !out.empty();
            continue;
        }
        if (blank)
            out.push_back(' ');
        blank = false;
        out.push_back(c);
    }
    return out;
}

std::vector<std::string> SplitKeywords(const std::string& text)
{
    std::vector<std::string> keywords;
    size_t start = 0;
    // With start equal to the size, substr gives an empty piece, which is dropped; the next start
    // lies past the end and stops the loop. "a, b;;c" gives a, b and c.
    while (start <= text.size()) {
        size_t end = text.find_first_of(",;", start);
        if (end == std::string::npos)
            end = text.size();
        std::string keyword = OneLine(text.substr(start, end - start));
        if (!keyword.empty())
            keywords.push_back(keyword);
        start = end + 1;
    }
    return keywords;
}

void Attributes::Set(const char* key, const std::string& value) const
{
    if (!value.empty())
        mCallbacks->setString(mAttributes, key, value.c_str());
}

void Attributes::Append(const char* key, const std::string& value) const
{
    if (!value.empty())
        mCallbacks->appendString(mAttributes, key, value.c_str());
}

}  // namespace ImporterSupport
