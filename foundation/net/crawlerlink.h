#pragma once
// CrawlerCommand: the vocabulary of the link between an indexer (the client)
// and the crawler it launched (the server), shared by both sides.
//
// Wire: loopback TCP. The indexer sends the line greating + "\n"; the crawler
// answers greatingAnswer + "\n" and the version line "<major>.<minor>\n".
// Then both sides exchange framed XML documents (XMLHelper); the crawler
// always sends uncompressed documents.
//
// Commands (indexer to crawler): a document whose root is crawlerCommand or
// extractorCommand; each element child of the root is one command, applied in
// document order. Results (crawler to indexer): one result element per
// document, under crawlerResult or extractorResult.
//
// Values are the text of child elements: strings UTF-8 (all but Content
// written with the low-ASCII escape), integers decimal, booleans "true" /
// "false" (read "true" or "1" as true), date-times "YYYY-MM-DDTHH:MM:SS" UTC.
//
// Launch files, in the private runtime folder: the indexer writes
// paramsFileName (four lines: port, 0 for any; source kind; index folder;
// its own process ID, which a crawler reading three lines leaves aside);
// the crawler reads and deletes it, binds, and publishes its port as exactly
// 2 bytes in host byte order in resultFileName (written as
// resultTempFileName, then renamed).

#include <cstdint>

namespace CrawlerCommand {

// --- Handshake ---
inline constexpr char greating[] = "Hello Gleaner";
inline constexpr char greatingAnswer[] = "Welcome to Gleaner";
inline constexpr uint16_t currentMajorVersion = 1;
inline constexpr uint16_t currentMinorVersion = 1;
// Longest greeting line the crawler reads (line end aside).
inline constexpr unsigned int greatingLineMax = 256;
// Seconds the crawler waits for the greeting.
inline constexpr unsigned int greatingTimeout = 10;
// Seconds the crawler allows for sending one result document.
inline constexpr unsigned int resultSendTimeout = 60;

// --- Launch files ---
inline constexpr char paramsFileName[] = "WimbrelCrawlerParams";
inline constexpr char resultFileName[] = "WimbrelCrawlerResult";
inline constexpr char resultTempFileName[] = "WimbrelCrawlerResultTemp";
// The crawler's log, in the index folder.
inline constexpr char logFileName[] = "WimbrelCrawler.log";

// --- Crawl commands ---
inline constexpr char crawlerCommand[] = "CrawlerCommand";
inline constexpr char startCrawling[] = "StartCrawling";
inline constexpr char startCrawlingPath[] = "Path";
inline constexpr char startCrawlingPathFlags[] = "PathFlags";
inline constexpr char startCrawlingOnlyExtractable[] = "OnlyExtractable";
inline constexpr char startCrawlingIgnoreFolder[] = "IgnoreFolder";
inline constexpr char startCrawlingOnlyIndexInsideFolderPattern[] = "OnlyIndexInsideFolderPattern";
inline constexpr char startCrawlingOnlyIndexFilePattern[] = "OnlyIndexFilePattern";
inline constexpr char startCrawlingIndexInvisibleFiles[] = "IndexInvisibleFiles";
inline constexpr char startCrawlingPauseAfterNbItems[] = "PauseAfterNbItems";
inline constexpr char startCrawlingResumeAt[] = "ResumeAtPath";
inline constexpr char abortCrawling[] = "AbortCrawling";
inline constexpr char resumeCrawling[] = "ResumeCrawling";

// StartCrawling's PathFlags: an int bit set. The crawler acts only on
// kResolveTopAlias (resolve an alias or mount a disk image at the top path).
using PathFlags = int;
inline constexpr PathFlags kResolveTopAlias = 2;
// PathFlags of a StartCrawling that has none.
inline constexpr PathFlags kDefaultPathFlags = 7;

// --- Extractor commands ---
inline constexpr char extractorCommand[] = "ExtractorCommand";
inline constexpr char extract[] = "Extract";
inline constexpr char extractPath[] = "Path";

// --- Crawl results ---
inline constexpr char crawlerResult[] = "CrawlerResult";
inline constexpr char fileRef[] = "FileReference";
inline constexpr char fileRefPath[] = "Path";
inline constexpr char fileRefModifDate[] = "ModifDate";
inline constexpr char fileRefAttribDate[] = "AttribDate";
inline constexpr char fileRefSize[] = "Size";
inline constexpr char fileRefItemType[] = "ItemType";
inline constexpr char fileRefExtractable[] = "Extractable";
inline constexpr char fileRefVisible[] = "Visible";
inline constexpr char fileRefLabel[] = "Label";
inline constexpr char crawlingPaused[] = "CrawlingPaused";
inline constexpr char crawlingDone[] = "CrawlingDone";
// An item the walk could not read for a reason that may pass (a folder not
// listed, an entry whose status was not read, for want of descriptors or
// memory, or an I/O error): child Path. What the index holds at and inside
// that path is kept as it was. Older peers pass over it.
inline constexpr char notRead[] = "NotRead";
inline constexpr char notReadPath[] = "Path";

// --- Extractor results ---
inline constexpr char extractorResult[] = "ExtractorResult";
inline constexpr char fileContent[] = "FileContent";
inline constexpr char fileContentPath[] = "Path";
inline constexpr char fileContentContent[] = "Content";
inline constexpr char fileContentTitle[] = "Title";
inline constexpr char fileContentPeople[] = "People";
inline constexpr char fileContentKeywords[] = "Keywords";
inline constexpr char fileContentOtherMetadata[] = "OtherMetadata";
inline constexpr char fileContentTags[] = "Tags";
inline constexpr char fileContentDate[] = "Date";
inline constexpr char fileContentLanguage[] = "Language";
inline constexpr char fileContentDisplayName[] = "DisplayName";
// A piece of a large content, sent ahead of its FileContent (children Path
// and Content, like the FileContent's): the content is the pieces of its
// path, in the order sent, then the FileContent's own Content.
inline constexpr char fileContentPiece[] = "FileContentPiece";

// Joins the values of one metadata field (people, keywords, tags, other
// metadata) in a FileContent: U+2016 U+2182 U+2016, as UTF-16 units (zero
// ended, like a ustring's data) and as UTF-8.
inline constexpr unsigned short metadataSeparator[] = {0x2016, 0x2182, 0x2016, 0};
inline constexpr unsigned int metadataSeparatorLength = 3;
inline constexpr char metadataSeparatorUTF8[] = "\xE2\x80\x96\xE2\x86\x82\xE2\x80\x96";

}  // namespace CrawlerCommand
