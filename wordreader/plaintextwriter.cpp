/*
 * Reads documents to plain text through a temporary file: DocumentText has ProcessFile write there
 * and loads the result into a string. RunWordText reads the options, does this for each file
 * argument in turn and makes one exit status of the results.
 */
#include "wordreader/plaintextwriter.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "wordreader/readererror.h"
#include "wordreader/readeroptions.h"
#include "wordreader/wordextractor.h"

bool DocumentText(const std::string& path, const ReaderOptions& options, std::string& text,
                  std::vector<std::string>& messages)
{
    text.clear();
    ReaderMessages reader;
    // The destructor copies the messages out on every way out of the function, an exception
    // included.
    struct Keep {
        ReaderMessages& from;
        std::vector<std::string>& to;
        ~Keep() { to = from.All(); }
    } keep{reader, messages};
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> output(std::tmpfile(), &std::fclose);
    if (!output)
        return false;
    WordSummary summary;
    if (!ProcessFile(path, output.get(), options, reader, summary))
        return false;
    // Writing leaves the position at the end, so it gives the size.
    const long size = std::ftell(output.get());
    if (size < 0)
        return false;
    text.resize(static_cast<size_t>(size));
    std::rewind(output.get());
    return std::fread(text.data(), 1, text.size(), output.get()) == text.size();
}

int RunWordText(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    ReaderMessages messages;
    const OptionsResult parsed = ReadOptions(args, messages);
    for (const std::string& m : messages.All())
        err << m << "\n";
    // There is no file to read: 0 ends with status 0, a negative value with 2.
    if (parsed.firstArgument <= 0)
        return parsed.firstArgument == 0 ? 0 : 2;
    if (parsed.options.eOutputKind != kOutputText) {
        err << "wordtext: only plain text is written; XML (-x), formatted text (-f), PostScript (-p) and PDF (-a) "
               "are not\n";
        return 2;
    }
    int status = 0;
    for (size_t i = static_cast<size_t>(parsed.firstArgument); i < args.size(); i++) {
        std::string text;
        std::vector<std::string> notes;
        try {
            if (!DocumentText(args[i], parsed.options, text, notes))
                status = std::max(status, 2);
        } catch (const WordReaderError& e) {
            // A damaged file does not stop the loop, so the files after it are still read.
            err << e.what() << "\n";
            status = e.Status();
        }
        for (const std::string& m : notes)
            err << m << "\n";
        out << text;
    }
    return status;
}
