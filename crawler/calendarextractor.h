#pragma once
// Extractors of one-item property-list files kept by other applications:
// ICalExtractor ("iCal") reads calendar events (".icalevent": comment,
// summary, attendees, dueDate), TarnelloExtractor ("TN") reads mail message
// metadata (".TNMessageMD": an importer attribute dictionary, plistutil.h).
// Both accept XML and binary property lists whose root is a dictionary.

#include "crawler/extractor.h"

class ICalExtractor : public BasicExtractor {
public:
    ICalExtractor() : BasicExtractor("iCal") {}
    bool CanExtractContent(const CFileSpec& file, WBItemType& type) override;
    bool ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                        ustring& keywords, ustring& otherMetadata, long& date, ustring& displayName) override;
};

class TarnelloExtractor : public BasicExtractor {
public:
    TarnelloExtractor() : BasicExtractor("TN") {}
    bool CanExtractContent(const CFileSpec& file, WBItemType& type) override;
    bool ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people,
                        ustring& keywords, ustring& otherMetadata, long& date, ustring& displayName) override;
};

// The name endings of the files each reads.
inline constexpr char kCalendarEventSuffix[] = ".icalevent";
inline constexpr char kMailMetadataSuffix[] = ".TNMessageMD";

// True when the 8-bit name ends with suffix (exact bytes).
bool HasSuffix(const std::string& text, const std::string& suffix);
