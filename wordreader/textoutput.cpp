#include "wordreader/textoutput.h"

#include <string>

#include "wordreader/codepages.h"
#include "wordreader/worddocument.h"

namespace {

constexpr uint16_t kCellEnd = 7;
constexpr uint16_t kTab = 9;
constexpr uint16_t kLineEnd = 11;
constexpr uint16_t kPageEnd = 12;
constexpr uint16_t kParagraphEnd = 13;
constexpr size_t kFlushAt = 4096;

}  // namespace

bool WriteDocumentText(WordDocument& document, std::FILE* output)
{
    const int codePage = document.TextCodePage();
    std::string text;
    TextChar c;
    bool ok = true;
    while (ok && document.Text().NextChar(document.File(), kListMainText, c)) {
        const uint16_t value = c.value;
        if (value == kParagraphEnd || value == kLineEnd || value == kPageEnd)
            text += '\n';
        else if (value == kTab || value == kCellEnd)
            text += '\t';
        else if (value >= 0x20)
            AppendUTF8(text, c.utf16 ? value : CodePageCharacter(codePage, static_cast<uint8_t>(value)));
        if (text.size() >= kFlushAt) {
            ok = std::fwrite(text.data(), 1, text.size(), output) == text.size();
            text.clear();
        }
    }
    if (ok && !text.empty())
        ok = std::fwrite(text.data(), 1, text.size(), output) == text.size();
    return ok && std::fflush(output) == 0 && !std::ferror(output);
}
