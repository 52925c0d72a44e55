// The index settings a client sends: SetSettings (the command element and
// its IndexSettings, diffed against the settings held) and ImportSettings.
//
// The input is a document; its root is taken as the SetSettings command and
// as the parent of the IndexSettings imported alone.
//
// Checks: what is imported exports to a text that imports back to the same
// text; a refused SetSettings leaves the settings unchanged and asks for no
// crawl; a taken one leaves settings that export and import back unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexsettings.h"

namespace {

struct NodeDeleter {
    void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};
using Node = std::unique_ptr<mxml_node_t, NodeDeleter>;

std::string Exported(const IndexSettings& settings)
{
    Node node(ExportSettings(settings));
    std::string text;
    FUZZ_CHECK(XMLHelper::SaveToString(node.get(), text));
    return text;
}

// Exporting, importing and exporting again gives the same text.
void CheckStable(const IndexSettings& settings)
{
    const std::string text = "<Holder>" + Exported(settings) + "</Holder>";
    Node holder(XMLHelper::LoadFromString(text.c_str()));
    FUZZ_CHECK(holder != nullptr);
    IndexSettings again;
    ImportSettings(holder.get(), again);
    FUZZ_CHECK("<Holder>" + Exported(again) + "</Holder>" == text);
}

// Counts what a change asks of the crawl queue.
class CountingTarget : public SettingsChangeTarget {
public:
    void AbortAndRemoveLocationFromQueue(const IndexedLocation&) override { ++requests; }
    void AbortAndRemoveAllLocationsFromQueue() override { ++requests; }
    void QueueCrawlerSession(const IndexedLocation&, int, int, const ustring&, int, bool) override { ++requests; }
    void HandleUpdate() override { ++requests; }
    void WriteConfigFile(bool) override {}
    int requests = 0;
};

ustring U(const char* text)
{
    ustring out;
    CUTFConverter::ConvertUTF8toUTF16(text, out);
    return out;
}

// The settings held before the change: two user locations.
IndexSettings Held()
{
    IndexSettings settings;
    IndexedLocation documents;
    documents.mEnabled = true;
    documents.mName = U("Documents");
    documents.mPath = U("/home/someone/Documents");
    documents.mFileTypes = kAllFileTypes;
    IndexedLocation mail = documents;
    mail.mName = U("Mail");
    mail.mPath = U("/home/someone/Mail");
    mail.mOnlyIndexFilePatterns = {U("*.eml")};
    settings.mLocations = {documents, mail};
    return settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    Node root(XMLHelper::LoadFromString(text.c_str()));
    if (!root)
        return 0;

    IndexSettings imported;
    ImportSettings(root.get(), imported);
    CheckStable(imported);

    IndexSettings settings = Held();
    CountingTarget target;
    if (HandleSetSettings(root.get(), settings, target)) {
        CheckStable(settings);
    } else {
        FUZZ_CHECK(settings == Held());
        FUZZ_CHECK(target.requests == 0);
    }
    return 0;
}
