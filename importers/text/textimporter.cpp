// Text importer: the content of every file whose MIME type is text/plain or
// a subclass of it (source code, Markdown, reStructuredText, JSON, XML,
// shell scripts, "copyright" files, text without an extension), decoded as
// the crawler decodes plain text. RTF is left to the crawler's RTF reader.

#include <strings.h>

#include <cstring>

#include "crawler/textdecoding.h"
#include "importers/common/pluginsupport.h"

namespace {

// Types with a reader of their own further down the crawler's chain.
const char* const kDeclinedTypes[] = {"application/rtf", "text/rtf"};

int ImportText(const WimbrelAttributeCallbacks* callbacks, WimbrelAttributes* attributes, const char* contentType,
               const char* path)
{
    for (const char* declined : kDeclinedTypes)
        if (contentType && strcasecmp(contentType, declined) == 0)
            return 0;
    std::string bytes;
    bool cut = false;
    if (!ImporterSupport::ReadFile(path, ImporterSupport::kMaxBytes, bytes, &cut))
        return 0;
    ustring text;
    DecodePlainText(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), cut, text);
    std::string().swap(bytes);
    ImporterSupport::Attributes(callbacks, attributes).Set(kMDItemTextContent, ImporterSupport::ToUTF8(text));
    return 1;
}

const char* const kContentTypes[] = {"text/plain", nullptr};

const WimbrelImporter kImporter = {
    WIMBREL_IMPORTER_INTERFACE_VERSION, 0, "com.velmor.wimbrel.importer.text", kContentTypes, nullptr, 0, ImportText,
};

}  // namespace

WIMBREL_IMPORTER_EXPORT const WimbrelImporter* WimbrelImporterDescribe(void)
{
    return &kImporter;
}
