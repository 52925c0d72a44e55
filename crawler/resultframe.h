#pragma once
// The frame of a FileContent result, written directly as text (the answer
// to every Extract, the largest thing the crawler sends).
//
// The indexer receives at most kXMLClientResultLimits a message (body and
// text sizes). A result whose plain frame is larger (a big text file gives up
// to 100 MiB of content) is sent bzip2-compressed instead, which the framing
// reads like any other document; when even that does not fit, the content
// is cut (at a character boundary) until it does. So every Extract gets its
// answer, and a big file never costs the link.
//
// A large content goes in pieces ahead of its FileContent instead (see
// SendFileContent).
//
// Document: <ExtractorResult><FileContent> with Path, Content, Title, People,
// Keywords, OtherMetadata, Tags, Date (only when not 0), Language,
// DisplayName; control characters of every field but Path blanked; every
// field but Content with the low-ASCII escape.

#include <functional>
#include <string>

#include "crawler/extractorregistry.h"
#include "foundation/net/xmlhelper.h"

struct LinkResultFrame {
    // The whole frame: header line and body.
    std::string frame;
    // Units of content dropped to make it fit (0: none).
    size_t contentCut = 0;
};

// Units of content sent in one FileContentPiece.
inline constexpr size_t kContentPieceUnits = 1 << 20;

// The document text of a FileContent (fields' control characters blanked).
std::string FileContentText(const std::string& requestedPath, ExtractedFields& fields);

// The frame of the FileContent of path and fields (fields.content may be
// cut) that fits limits.
LinkResultFrame FitFileContent(const std::string& requestedPath, ExtractedFields& fields,
                               const XMLReceiveLimits& limits);

// Sends, through send, the frames that answer an Extract: a content over
// kContentPieceUnits goes as FileContentPiece documents of that many units
// (never ending between the halves of a surrogate pair), then the
// FileContent carries the rest with the other fields (FitFileContent), so
// that no frame holds the whole text. fields.content is consumed.
void SendFileContent(const std::string& requestedPath, ExtractedFields& fields, const XMLReceiveLimits& limits,
                     const std::function<void(const std::string&)>& send);

// A large FileContent handed to the result sender (which sends it with
// SendFileContent).
struct LinkResultContent {
    std::string path;
    ExtractedFields fields;
};
