// Reads arbitrary bytes as the importer helper's pipe traffic: as a stream of
// requests (the helper's side) and as a stream of replies whose attributes are
// parsed (the crawler's side).
//
// Checks that nothing crashes or reads out of bounds, that no length above its
// limit is accepted, and that every request or reply read encodes back to
// exactly the bytes it was read from.

#include <cstdint>
#include <string>

#include "foundation/fuzz/fuzzcheck.h"
#include "importerhelper/pipeprotocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);

    MemoryByteReader requests(data, size);
    std::string consumed;
    std::string path, type;
    while (ReadRequest(requests, path, type) == RequestStatus::kRequest) {
        FUZZ_CHECK(path.size() <= kMaxRequestPathBytes && type.size() <= kMaxContentTypeBytes);
        consumed += EncodeRequest(path, type);
        FUZZ_CHECK(input.compare(0, consumed.size(), consumed) == 0);
    }

    MemoryByteReader replies(data, size);
    consumed.clear();
    std::string attributes;
    for (;;) {
        ReplyStatus status = ReadReply(replies, attributes);
        if (status != ReplyStatus::kAttributes && status != ReplyStatus::kNoResult)
            break;
        consumed += EncodeReply(attributes);
        FUZZ_CHECK(input.compare(0, consumed.size(), consumed) == 0);
        if (plist_t dictionary = ParseReplyAttributes(attributes)) {
            FUZZ_CHECK(plist_get_node_type(dictionary) == PLIST_DICT);
            plist_free(dictionary);
        }
    }
    return 0;
}
