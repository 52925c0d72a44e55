// gleaner's PDF extractor: the extractor's module (kPDFModuleName, beside
// gleaner or in ../lib/wimbrel), and with it poppler and the thirty
// libraries poppler needs, is loaded at the first PDF read, not at every
// start of gleaner. Until then the extractor answers which files it takes
// as the loaded one does.

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "crawler/builtinextractors.h"

namespace {

// The folder of this program.
std::string ProgramFolder()
{
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return ".";
    const std::string program(path, static_cast<size_t>(length));
    const size_t slash = program.rfind('/');
    return slash == std::string::npos ? "." : program.substr(0, slash);
}

class LazyPDFExtractor : public BasicExtractor {
public:
    LazyPDFExtractor() : BasicExtractor("PDF") {}

    void ProcessAbortHandler() override
    {
        if (mLoaded)
            mLoaded->ProcessAbortHandler();
    }

    void SetCrawlerPath(const std::string& bundlePath) override
    {
        mCrawlerPaths.push_back(bundlePath);
        if (mLoaded)
            mLoaded->SetCrawlerPath(bundlePath);
    }

    void RegisterLanguageSupport(const ustring& folder) override
    {
        mLanguageFolders.push_back(folder);
        if (mLoaded)
            mLoaded->RegisterLanguageSupport(folder);
    }

    bool CanExtractContent(const CFileSpec& file, WBItemType& type) override
    {
        if (!IsPDFDocument(file))
            return false;
        type = kWBItemPDF;
        return true;
    }

    bool ExtractContent(const CFileSpec& file, ustring& content, ustring& title, ustring& people, ustring& keywords,
                        ustring& otherMetadata, long& date, ustring& displayName) override
    {
        if (!Load())
            return false;
        mLoaded->SetDeadline(Deadline());
        return mLoaded->ExtractContent(file, content, title, people, keywords, otherMetadata, date, displayName);
    }

private:
    // Loads the module once; false when it cannot be (then no PDF is read).
    bool Load()
    {
        if (mLoaded)
            return true;
        if (mLoadFailed)
            return false;
        mLoadFailed = true;
        const std::string folder = ProgramFolder();
        void* module = nullptr;
        std::string error;
        for (const std::string& path :
             {folder + "/" + kPDFModuleName, folder + "/../lib/wimbrel/" + kPDFModuleName}) {
            module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (module)
                break;
            const char* reason = dlerror();
            error = reason ? reason : path;
        }
        using Factory = BasicExtractor* (*)();
        auto factory = module ? reinterpret_cast<Factory>(dlsym(module, kPDFModuleFactoryName)) : nullptr;
        if (!factory) {
            std::fprintf(stderr, "gleaner: PDF files are not read: the PDF extractor could not be loaded (%s)\n",
                         module ? kPDFModuleFactoryName : error.c_str());
            return false;
        }
        // The module stays loaded until gleaner ends.
        mLoaded.reset(factory());
        for (const std::string& path : mCrawlerPaths)
            mLoaded->SetCrawlerPath(path);
        for (const ustring& languageFolder : mLanguageFolders)
            mLoaded->RegisterLanguageSupport(languageFolder);
        mLoadFailed = false;
        return true;
    }

    std::unique_ptr<BasicExtractor> mLoaded;
    bool mLoadFailed = false;
    std::vector<std::string> mCrawlerPaths;
    std::vector<ustring> mLanguageFolders;
};

}  // namespace

std::unique_ptr<BasicExtractor> MakePDFExtractor() { return std::make_unique<LazyPDFExtractor>(); }
