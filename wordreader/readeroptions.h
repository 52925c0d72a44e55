#pragma once
// The Word reader's options: line width, output kind, hidden and deleted text,
// paper, output character set and picture level, read from an argument list
// the way a command line is ("-m UTF-8", "-w 80" ...), with the COLUMNS and
// locale rules of the environment, and the search for the character mapping
// file named by -m.

#include <memory>
#include <string>
#include <vector>

#include "wordreader/readererror.h"

class CharacterMapping;

enum OutputKind : int {
    kOutputText = 1,
    kOutputPostScript = 3,
    kOutputXML = 4,
    kOutputPDF = 5,
    kOutputFormatted = 6,
};

enum CharEncoding : int {
    kEncodingLatin1 = 801,
    kEncodingLatin2 = 802,
    kEncodingCyrillic = 805,
    kEncodingUTF8 = 1601,
};

struct ReaderOptions {
    int iLineWidth = 76;  // characters; 0 is no limit
    int eOutputKind = kOutputText;
    int bSkipHiddenText = 1;
    int bSkipDeletedText = 1;
    int bLandscape = 0;
    int eCharEncoding = kEncodingLatin1;
    int iPaperHeight = 2147483647;  // points
    int iPaperWidth = 2147483647;
    int eImageMode = 2;  // picture level 0 to 3
    // The crawler's road: a WordDocument stream under 4096 bytes (kept in
    // small blocks) is read instead of refused.
    bool bReadShortTextStream = false;
    // The mapping file's table, read once with the options; null when no
    // mapping file was found. Shared, never changed after reading.
    std::shared_ptr<const CharacterMapping> mapping;
};

struct PaperSize {
    const char* name;
    int width;
    int height;
};

// The paper of that name (any letter case), or null.
const PaperSize* FindPaperSize(const std::string& name);

struct OptionsResult {
    // Index of the first argument that is not an option; 0 after -h; -1 for
    // a refused option.
    int firstArgument = -1;
    ReaderOptions options;
    std::string mappingFileName;  // with its ".txt"
    std::string mappingFilePath;  // where it was found, or empty
};

// Reads the options from args (args[0] is the program name), and the
// character mapping table from the mapping file when one is found. Messages
// go to `messages`.
OptionsResult ReadOptions(const std::vector<std::string>& args, ReaderMessages& messages);

// The arguments the crawler's extractor reads its options from.
std::vector<std::string> ExtractorArguments();

// The mapping file name the locale asks for ("8859-1.txt" ...).
std::string DefaultMappingFile();
// The locale's character set normalised ("iso88591", "utf8"), and whether
// the text after '@' is "euro".
std::string NormalizedCodeset(const std::string& locale, bool* euro);
