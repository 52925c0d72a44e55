#pragma once
// Fitting a FileContent result into one frame the indexer takes.
//
// The indexer receives at most kXMLClientResultLimits a message (body and
// text sizes). A result whose plain frame is larger (a big text file gives up
// to 100 MiB of content) is sent bzip2-compressed instead, which the framing
// reads like any other document; when even that does not fit, the content
// is cut (at a character boundary) until it does. So every Extract gets its
// answer, and a big file never costs the link.

#include <mxml.h>

#include <string>

#include "crawler/extractorregistry.h"
#include "foundation/net/xmlhelper.h"

struct LinkResultFrame {
    // Set when the document goes as it is (a plain frame fits).
    mxml_node_t* document = nullptr;
    // Otherwise the whole frame, header line and compressed body.
    std::string frame;
    // Units of content dropped to make it fit (0: none).
    size_t contentCut = 0;
};

// Builds the FileContent of path and fields (fields.content may be cut) in
// the form that fits limits.
LinkResultFrame FitFileContent(const std::string& requestedPath, ExtractedFields& fields,
                               const XMLReceiveLimits& limits);
