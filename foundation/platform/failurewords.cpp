/*
 * Turns the levels of an exception into text for people. FailureReason stops at the first level of
 * the file class and makes one phrase of it, while FailureInWords walks through the levels and
 * gives each its own line with its codes. Both ask IsSystemError before they call FileErrorText,
 * so the program's own codes are not given a system text.
 */
#include "foundation/platform/failurewords.h"

#include "foundation/platform/fileexception.h"

namespace {

// Error numbers above this one are the program's own codes, not the system's.
constexpr long long kLastSystemError = 4095;

bool IsSystemError(long long err)
{
    // Zero stands for no error; 4095 still passes, 4096 does not.
    return err > 0 && err <= kLastSystemError;
}

const char* FileOperation(long long when)
{
    // The words must fit between "could not " and a file name, which is why some end in a
    // preposition, as in "could not move in a file".
    switch (when) {
    case kFileWhenCreate:
        return "create";
    case kFileWhenOpen:
        return "open";
    case kFileWhenClose:
        return "close";
    case kFileWhenDelete:
        return "delete";
    case kFileWhenStatus:
        return "look at";
    case kFileWhenGetPosition:
    case kFileWhenSetPosition:
        return "move in";
    case kFileWhenRead:
        return "read";
    case kFileWhenWrite:
        return "write to";
    case kFileWhenRename:
        return "rename";
    case kFileWhenMakeAlias:
        return "link";
    case kFileWhenSetEOF:
        return "resize";
    case kFileWhenDiskSpace:
        return "measure the free space of";
    default:
        return "use";
    }
}

}  // namespace

std::string FailureReason(const HierarchicalException& e)
{
    for (const HierarchicalException::Level& level : e.Levels()) {
        if (level.classCode != kClassFile)
            continue;
        std::string text = std::string("could not ") + FileOperation(level.when) + " " +
                           (level.name.empty() ? std::string("a file") : level.name);
        if (IsSystemError(level.err))
            text += " (" + FileErrorText(level.err) + ")";
        return text;
    }
    return std::string();
}

std::string FailureInWords(const HierarchicalException& e)
{
    const struct {
        unsigned long code;
        const char* words;
    } kinds[] = {
        {kClassNet, "the network connection"}, {kClassSSL, "the TLS layer"},  {kClassXML, "the protocol's messages"},
        {kClassFile, "a file"},                {kClassThread, "a thread"},    {kClassEngine, "the index engine"},
        {kClassIndexer, "the indexer"},        {kClassStd, "the program"},
    };
    std::string text = "failed:";
    for (const HierarchicalException::Level& level : e.Levels()) {
        // Stays null for a class code that is not in the table; the line then says "in a step".
        const char* kind = nullptr;
        for (const auto& known : kinds)
            if (known.code == level.classCode)
                kind = known.words;
        text += std::string("\n    in ") + (kind ? kind : "a step");
        if (!level.name.empty())
            text += " (" + level.name + ")";
        if (IsSystemError(level.err))
            text += ": " + FileErrorText(level.err);
        // The raw codes are printed even when no words were found. An error of 5000 gets no system
        // text above but still shows here as ", error 5000"; an error of 0 is left out.
        text += " [" + ClassCodeString(level.classCode) + " " + std::to_string(level.what) + " when " +
                std::to_string(level.when) + (level.err != 0 ? ", error " + std::to_string(level.err) : "") + "]";
    }
    return text + "\n";
}
