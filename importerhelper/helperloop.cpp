/*
 * Serves import requests one after another, turning each into a single reply. A request passes
 * through a guard that checks its content type and catches whatever the import function throws, so
 * a failed import becomes an empty result and the loop goes on. Only trouble with the pipes
 * themselves ends the loop.
 */
#include "importerhelper/helperloop.h"

#include <cstdio>
#include <exception>

#include "foundation/core/ustring.h"
#include "foundation/text/utfconverter.h"
#include "importerhelper/pipeprotocol.h"

namespace {

bool IsUtf8(const std::string& text)
{
    // The converted text is thrown away; only the success of the conversion matters.
    ustring converted;
    return CUTFConverter::ConvertUTF8toUTF16(text, converted);
}

std::string ImportGuarded(const HelperImportFunction& importFile, const std::string& path,
                          const std::string& contentType)
{
    if (contentType.empty() || !IsUtf8(contentType))
        return {};
    try {
        return importFile(path, contentType);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sifter: import of %s failed: %s\n", path.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "sifter: import of %s failed\n", path.c_str());
    }
    return {};
}

}  // namespace

int RunImporterHelper(int inFd, int outFd, const HelperImportFunction& importFile)
{
    FdByteReader reader(inFd);
    for (;;) {
        std::string path;
        std::string contentType;
        switch (ReadRequest(reader, path, contentType)) {
        case RequestStatus::kRequest: break;
        case RequestStatus::kEnd: return 0;
        case RequestStatus::kTooLong:
            std::fprintf(stderr, "sifter: request length above its limit; stopping\n");
            return 1;
        case RequestStatus::kFailed:
            std::fprintf(stderr, "sifter: cannot read requests; stopping\n");
            return 1;
        }
        std::string attributes = ImportGuarded(importFile, path, contentType);
        // An oversized result is sent as an empty one rather than dropped, so the asking side
        // still gets its reply and requests and replies stay in step.
        if (attributes.size() > kMaxReplyBytes)
            attributes.clear();
        std::string reply = EncodeReply(attributes);
        if (!WriteAll(outFd, reply.data(), reply.size()))
            return 0;
    }
}
