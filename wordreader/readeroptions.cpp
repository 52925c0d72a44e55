/*
 * Turns an argument list, the COLUMNS variable and the locale variables into one OptionsResult.
 * ReadOptions takes its defaults from the environment, lets the arguments overwrite them from left
 * to right, and after the last option works out what depends on several of them: encoding, refused
 * combinations, paper sides and the line width for paper. The mapping file name runs through all
 * of it: it comes from the locale or from -m, gets its suffix, decides the encoding, and is at
 * last searched for on disk and read into a shared table.
 */
#include "wordreader/readeroptions.h"

#include "wordreader/charactermapping.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

constexpr int kMinLineWidth = 45;
constexpr int kMaxLineWidth = 145;
constexpr int kColumnsMargin = 4;
constexpr size_t kMappingNameMax = 32;
// A colon after a letter means that the letter takes a value; ReadOptions looks one character past
// the letter to tell. A new option needs both its letter here and a case in the switch there.
constexpr const char* kOptionString = "La:fhi:m:p:rstw:x:";

const PaperSize kPaperSizes[] = {
    {"10x14", 720, 1008}, {"a3", 842, 1191},      {"a4", 595, 842},    {"a5", 420, 595},
    {"b4", 729, 1032},    {"b5", 516, 729},       {"executive", 540, 720}, {"folio", 612, 936},
    {"legal", 612, 1008}, {"letter", 612, 792},   {"note", 540, 720},  {"quarto", 610, 780},
    {"statement", 396, 612}, {"tabloid", 792, 1224},
};

// The keys must have the form NormalizedCodeset returns, lower case letters and digits without
// punctuation, because DefaultMappingFile compares them exactly.
const std::pair<const char*, const char*> kCodesetFiles[] = {
    {"iso88591", "8859-1.txt"},   {"iso88592", "8859-2.txt"},   {"iso88593", "8859-3.txt"},
    {"iso88594", "8859-4.txt"},   {"iso88595", "8859-5.txt"},   {"iso88596", "8859-5.txt"},
    {"iso88597", "8859-7.txt"},   {"iso88598", "8859-8.txt"},   {"iso88599", "8859-9.txt"},
    {"iso885910", "8859-10.txt"}, {"iso885913", "8859-13.txt"}, {"iso885914", "8859-14.txt"},
    {"iso885915", "8859-15.txt"}, {"iso885916", "8859-16.txt"}, {"koi8r", "koi8-r.txt"},
    {"koi8u", "koi8-u.txt"},      {"utf8", "UTF-8.txt"},        {"cp437", "cp437.txt"},
    {"cp850", "cp850.txt"},       {"cp852", "cp852.txt"},       {"cp862", "cp862.txt"},
    {"cp864", "cp864.txt"},       {"cp866", "cp866.txt"},       {"cp1250", "cp1250.txt"},
    {"cp1251", "cp1251.txt"},     {"cp1252", "cp1252.txt"},
};

bool SameText(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

// A whole decimal number (nothing after the digits).
bool WholeNumber(const char* text, long& out)
{
    // Null is an unset environment variable. Empty text must be turned away here, since strtol
    // would stop at its end without a digit and the last test would take that for a number.
    if (!text || !*text)
        return false;
    char* end = nullptr;
    // "80x" fails because end stops at the x. Leading blanks and a sign are accepted, and a number
    // too large for a long comes back as the nearest limit.
    out = std::strtol(text, &end, 10);
    return end && *end == '\0';
}

int HoldWidth(long width)
{
    if (width < kMinLineWidth)
        return kMinLineWidth;
    if (width > kMaxLineWidth)
        return kMaxLineWidth;
    return static_cast<int>(width);
}

std::string WithSuffix(const std::string& name)
{
    // The length test comes first because size() - 4 would wrap for a shorter name and make substr
    // throw.
    if (name.size() >= 4 && SameText(name.substr(name.size() - 4), ".txt"))
        return name;
    return name + ".txt";
}

// Goes by the file name alone, suffix included and in any letter case. Whatever is not listed, an
// empty name too, counts as Latin 1.
int EncodingOf(const std::string& file)
{
    if (SameText(file, "UTF-8.txt"))
        return kEncodingUTF8;
    for (const char* name : {"cp852.txt", "cp1250.txt", "8859-2.txt"})
        if (SameText(file, name))
            return kEncodingLatin2;
    for (const char* name : {"koi8-r.txt", "koi8-u.txt", "cp866.txt", "cp1251.txt", "8859-5.txt"})
        if (SameText(file, name))
            return kEncodingCyrillic;
    return kEncodingLatin1;
}

bool Readable(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (!f)
        return false;
    std::fclose(f);
    return true;
}

// Tries THRESHERHOME, then .thresher under HOME, then /usr/share/thresher, and returns the first
// path that opens. A name too long for one folder costs a warning and the search goes on. An empty
// result means not found, which has no message of its own.
std::string FindMappingFile(const std::string& name, ReaderMessages& messages)
{
    constexpr size_t kEnvLimit = 1022;
    constexpr size_t kLocalLimit = 1010;
    constexpr size_t kGlobalLimit = 1002;
    const char* home = std::getenv("THRESHERHOME");
    if (home) {
        if (std::string(home).size() + name.size() > kEnvLimit)
            messages.Warn("Environment mappingfilename ignored");
        else if (Readable(std::string(home) + "/" + name))
            return std::string(home) + "/" + name;
    }
    const char* user = std::getenv("HOME");
    std::string folder;
    if (!user || !*user)
        messages.Warn("I can't find the name of your HOME directory");
    else
        folder = user;
    if (folder.size() + name.size() > kLocalLimit)
        messages.Warn("Local mappingfilename too long, ignored");
    else if (Readable(folder + "/.thresher/" + name))
        return folder + "/.thresher/" + name;
    if (name.size() > kGlobalLimit)
        messages.Warn("Global mappingfilename too long, ignored");
    else if (Readable("/usr/share/thresher/" + name))
        return "/usr/share/thresher/" + name;
    return std::string();
}

}  // namespace

// The pointer leads into a static table: it stays valid and must not be freed.
const PaperSize* FindPaperSize(const std::string& name)
{
    for (const PaperSize& paper : kPaperSizes)
        if (SameText(name, paper.name))
            return &paper;
    return nullptr;
}

// "de_DE.ISO-8859-15@euro" gives "iso885915" and sets euro; "en_US.UTF-8" gives "utf8"; "C" has no
// dot and gives an empty string.
std::string NormalizedCodeset(const std::string& locale, bool* euro)
{
    if (euro)
        *euro = false;
    std::string out;
    const size_t dot = locale.find('.');
    if (dot != std::string::npos) {
        for (size_t i = dot + 1; i < locale.size(); i++) {
            const char c = locale[i];
            if (c == '+' || c == ',' || c == '@' || c == '_')
                break;
            if (std::isalnum(static_cast<unsigned char>(c)))
                out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        // A codeset of digits alone gets the prefix the table keys have: ".8859-5" becomes "88595"
        // and then "iso88595".
        bool digits = !out.empty();
        for (char c : out)
            digits = digits && std::isdigit(static_cast<unsigned char>(c));
        if (digits)
            out = "iso" + out;
    }
    const size_t at = locale.find('@');
    if (euro && at != std::string::npos) {
        std::string modifier;
        // Six characters at most are collected, enough to tell "euro" from any longer word.
        for (size_t i = at + 1; i < locale.size() && modifier.size() <= 5; i++) {
            const char c = locale[i];
            if (c == '+' || c == ',' || c == '_')
                break;
            modifier += c;
        }
        *euro = SameText(modifier, "euro");
    }
    return out;
}

std::string DefaultMappingFile()
{
    const char* locale = nullptr;
    // The first variable that is set and not empty wins, the order POSIX gives for the character
    // type.
    for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            locale = value;
            break;
        }
    }
    if (!locale)
        return "8859-1.txt";
    bool euro = false;
    const std::string codeset = NormalizedCodeset(locale, &euro);
    // The euro modifier counts only when no codeset is named: "de_DE@euro" gives 8859-15.txt,
    // while a codeset missing from the table gives 8859-1.txt with or without it.
    if (codeset.empty())
        return euro ? "8859-15.txt" : "8859-1.txt";
    for (const auto& [set, file] : kCodesetFiles)
        if (codeset == set)
            return file;
    return "8859-1.txt";
}

// The closing "-" is too short to be an option, so ReadOptions stops there and returns 3 as
// firstArgument.
std::vector<std::string> ExtractorArguments() { return {"thresher", "-m", "UTF-8", "-"}; }

OptionsResult ReadOptions(const std::vector<std::string>& args, ReaderMessages& messages)
{
    OptionsResult result;
    ReaderOptions& o = result.options;
    long columns = 0;
    // COLUMNS=80 gives 76; 40 gives 36, which is raised to 45; 200 gives 196, which is cut to 145.
    if (WholeNumber(std::getenv("COLUMNS"), columns))
        o.iLineWidth = HoldWidth(columns - kColumnsMargin);
    std::string mapping = DefaultMappingFile().substr(0, kMappingNameMax);

    const std::string optionString = kOptionString;
    size_t index = 1;
    // Returns a copy of the result as far as it was filled, so after a refusal the caller must go
    // by firstArgument and not by the options.
    const auto refuse = [&](const std::string& message) {
        if (!message.empty())
            messages.Warn(message);
        result.firstArgument = -1;
        return result;
    };
    for (; index < args.size(); index++) {
        const std::string& arg = args[index];
        if (arg == "--") {
            index++;
            break;
        }
        if (arg.size() < 2 || arg[0] != '-')
            break;
        // Letters can share one argument: "-Lw80" sets landscape and then a width of 80.
        for (size_t c = 1; c < arg.size(); c++) {
            const char letter = arg[c];
            const size_t found = optionString.find(letter);
            // The colon is tested by itself because the search would find it in the option string.
            if (letter == ':' || found == std::string::npos)
                return refuse(FormatMessage("invalid option -- '%c'", letter));
            std::string value;
            // The value is the rest of this argument or, if nothing is left, the whole next one,
            // even when that begins with a dash.
            if (found + 1 < optionString.size() && optionString[found + 1] == ':') {
                if (c + 1 < arg.size())
                    value = arg.substr(c + 1);
                else if (index + 1 < args.size())
                    value = args[++index];
                else
                    return refuse(FormatMessage("option requires an argument -- '%c'", letter));
                // Ends the walk through this argument, whose remaining letters were the value.
                c = arg.size();
            }
            long number = 0;
            switch (letter) {
            case 'L': o.bLandscape = 1; break;
            case 'a':
            case 'p': {
                const PaperSize* paper = FindPaperSize(value);
                if (!paper)
                    return refuse(letter == 'a' ? "-a without a valid papersize" : "-p without a valid papersize");
                o.eOutputKind = letter == 'a' ? kOutputPDF : kOutputPostScript;
                o.iPaperWidth = paper->width;
                o.iPaperHeight = paper->height;
                break;
            }
            case 'f': o.eOutputKind = kOutputFormatted; break;
            case 'h': result.firstArgument = 0; return result;
            case 'i':
                if (WholeNumber(value.c_str(), number))
                    o.eImageMode = number == 0 || number == 1 || number == 3 ? static_cast<int>(number) : 2;
                break;
            case 'm':
                // Order matters: -m after "-x db" is ignored with a warning, and -m before it is
                // replaced by UTF-8.txt.
                if (o.eOutputKind == kOutputXML)
                    messages.Warn("XML doesn't need a mapping file");
                else
                    mapping = value.substr(0, kMappingNameMax);
                break;
            case 'r': o.bSkipDeletedText = 0; break;
            case 's': o.bSkipHiddenText = 0; break;
            case 't': o.eOutputKind = kOutputText; break;
            case 'w':
                if (WholeNumber(value.c_str(), number))
                    o.iLineWidth = number == 0 ? 0 : HoldWidth(number);
                break;
            case 'x':
                if (value != "db")
                    return refuse(FormatMessage("-x %s is not supported", value.c_str()));
                o.eOutputKind = kOutputXML;
                o.iLineWidth = 0;
                mapping = "UTF-8.txt";
                break;
            default: return refuse("");
            }
        }
    }

    result.mappingFileName = mapping.empty() ? std::string() : WithSuffix(mapping);
    o.eCharEncoding = EncodingOf(result.mappingFileName);
    // The paper sides are real sizes here, since -a and -p set them together with the output kind.
    // The encoding may come from the locale, so "-p a4" without -m is refused under a UTF-8
    // locale.
    if (o.eOutputKind == kOutputPostScript || o.eOutputKind == kOutputPDF) {
        if (o.eCharEncoding == kEncodingUTF8)
            return refuse(o.eOutputKind == kOutputPDF ? "The combination PDF and UTF-8 is not supported"
                                                      : "The combination PostScript and UTF-8 is not supported");
        if (o.eOutputKind == kOutputPDF && o.eCharEncoding == kEncodingCyrillic)
            return refuse("The combination PDF and Cyrillic is not supported");
        // The swap must come before the line width is worked out from the paper width.
        if (o.bLandscape)
            std::swap(o.iPaperHeight, o.iPaperWidth);
        // Replaces any width from -w or COLUMNS. A4 upright: (595000 - 116800) / 6400 gives 74
        // characters; in landscape the width is 842 and the result 113.
        o.iLineWidth = static_cast<int>((static_cast<long>(o.iPaperWidth) * 1000 - 116800) / 6400);
    }
    if (!result.mappingFileName.empty())
        result.mappingFilePath = FindMappingFile(result.mappingFileName, messages);
    // A file that was not found leaves the table null but does not fail the options; the encoding
    // chosen from its name stays.
    if (!result.mappingFilePath.empty()) {
        if (std::FILE* file = std::fopen(result.mappingFilePath.c_str(), "r")) {
            auto table = std::make_shared<CharacterMapping>();
            table->Read(file, messages);
            std::fclose(file);
            o.mapping = std::move(table);
        }
    }
    result.firstArgument = static_cast<int>(index);
    return result;
}
