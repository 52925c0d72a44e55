// FileContent documents written as text: whatever the extracted fields hold,
// the document loads back and gives back the path and every field (control
// characters blanked).
//
// Input: parts separated by 0x1E: path, content, title, people, keywords,
// other metadata, tags, display name, language. Texts are decoded as file
// names are (any bytes); the path is made UTF-8, as the crawler's are.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "crawler/resultframe.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/crawlerlink.h"
#include "foundation/platform/pathcoding.h"
#include "foundation/settings/settingsfile.h"
#include "foundation/text/utfconverter.h"

namespace {

std::vector<std::string> Split(const uint8_t* data, size_t size)
{
    std::vector<std::string> parts(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0x1E)
            parts.emplace_back();
        else
            parts.back() += static_cast<char>(data[i]);
    }
    parts.resize(9);
    return parts;
}

// The field as the document must give it back, when its UTF-8 form is exact.
void CheckField(mxml_node_t* element, const char* name, const ustring& expected, bool unescape)
{
    std::string utf8;
    if (!CUTFConverter::ConvertUTF16toUTF8(expected, utf8))
        return;
    std::string text;
    FUZZ_CHECK(XMLHelper::GetString(element, name, text, unescape));
    FUZZ_CHECK(text == utf8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    const std::vector<std::string> parts = Split(data, size);
    const std::string path = ValidUTF8(parts[0]);
    ExtractedFields fields;
    fields.content = DecodePathUTF8(parts[1]);
    fields.title = DecodePathUTF8(parts[2]);
    fields.people = DecodePathUTF8(parts[3]);
    fields.keywords = DecodePathUTF8(parts[4]);
    fields.otherMetadata = DecodePathUTF8(parts[5]);
    fields.tags = DecodePathUTF8(parts[6]);
    fields.displayName = DecodePathUTF8(parts[7]);
    fields.language = ValidUTF8(parts[8]);
    fields.date = size % 3 == 0 ? 0 : static_cast<long>(size) * 86400;

    const std::string text = FileContentText(path, fields);
    mxml_node_t* document = XMLHelper::LoadFromString(text.c_str());
    FUZZ_CHECK(document != nullptr);
    mxml_node_t* root = XMLHelper::ExtractRoot(document);
    FUZZ_CHECK(root != nullptr);
    mxml_node_t* content = XMLHelper::GetElement(root, CrawlerCommand::fileContent);
    FUZZ_CHECK(content != nullptr);

    std::string readPath;
    FUZZ_CHECK(XMLHelper::GetString(content, CrawlerCommand::fileContentPath, readPath, true));
    FUZZ_CHECK(readPath == path);
    CheckField(content, CrawlerCommand::fileContentContent, fields.content, false);
    CheckField(content, CrawlerCommand::fileContentTitle, fields.title, true);
    CheckField(content, CrawlerCommand::fileContentPeople, fields.people, true);
    CheckField(content, CrawlerCommand::fileContentKeywords, fields.keywords, true);
    CheckField(content, CrawlerCommand::fileContentOtherMetadata, fields.otherMetadata, true);
    CheckField(content, CrawlerCommand::fileContentTags, fields.tags, true);
    CheckField(content, CrawlerCommand::fileContentDisplayName, fields.displayName, true);
    FUZZ_CHECK((XMLHelper::GetElement(content, CrawlerCommand::fileContentDate) != nullptr) == (fields.date != 0));
    mxmlDelete(root);
    return 0;
}
