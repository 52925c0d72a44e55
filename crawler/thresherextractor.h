#pragma once
// ThresherExtractor ("thresher"): Word documents of every family through the
// Word reader. Title gathers the document's title and subject, People its
// author and company. The text is read with no line-width limit, so long
// words, addresses and numbers reach the index whole.

#include "crawler/extractor.h"
#include "wordreader/wordextractor.h"

class ThresherExtractor : public BasicExtractor {
public:
    ThresherExtractor();

    bool CanExtractContent(const CFileSpec& file, WBItemType& type) override;
    bool ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                        ustring& keywords, ustring& otherMetadata, long& date, ustring& displayName) override;

    // The reader's arguments on the crawler's road.
    static std::vector<std::string> Arguments();

private:
    WordExtractor mReader;
};
