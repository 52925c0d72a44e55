// Pipeline benchmark: a folder of text files indexed through the real culler
// and gleaner, as wimbrelquery does it. Prints one line a figure: documents
// and MB a second for a first index and for a re-index with no change, and
// the CPU seconds of gleaner (the crawler) and of culler (the link and the
// engine). Run engine_bench --folder on the same files for the engine alone:
// culler's CPU less the engine's time is the link's share. The peak
// resident memory (VmHWM) of culler and of gleaner is printed too.
//
//   pipeline_bench [--folder DIR | --generate-mb N | --one-file-mb N[,N...]] [--bin DIR] [--keep]
//
// --generate-mb writes N MB of text files (64 KB each, words drawn with a
// Zipf-like law) into the run's folder; --keep leaves it for engine_bench.
// --one-file-mb writes one text file of N MB instead (the memory one large
// document costs; 100 is the largest content indexed whole); with several
// sizes (26,100) each is indexed by a culler and gleaner of its own, and its
// figures are named "one<N>mb.index..." and so on.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/platform/datetimeservices.h"
#include "foundation/platform/thread.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"
#include "indexer/indexsettings.h"
#include "indexer/wimbrelclient.h"
#include "support/benchsupport.h"

namespace {

namespace fs = std::filesystem;
using bench::CpuSeconds;
using bench::Word;
using Clock = std::chrono::steady_clock;

struct Options {
    std::string folder;
    int generateMB = 50;
    std::vector<int> oneFileMB;
    std::string bin = WIMBREL_BINARY_DIR_FOR_BENCH "/bin";
    bool keep = false;
};

void Generate(const std::string& folder, int mb, bool oneFile)
{
    std::mt19937 random(20241212);
    std::uniform_real_distribution<double> uniform(0, 1);
    fs::create_directories(folder);
    const size_t fileBytes = oneFile ? static_cast<size_t>(mb) * 1024 * 1024 : 64 * 1024;
    const int files = oneFile ? 1 : mb * 16;
    for (int f = 0; f < files; ++f) {
        std::string text;
        while (text.size() < fileBytes)
            text += Word(static_cast<int>(std::pow(uniform(random), 3.0) * 50000)) + ((text.size() % 97) ? " " : ".\n");
        std::ofstream(folder + "/doc" + std::to_string(f) + ".txt", std::ios::binary) << text;
    }
}

// Files and bytes under folder.
void Measure(const std::string& folder, long& files, double& bytes)
{
    files = 0;
    bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) {
            ++files;
            bytes += static_cast<double>(entry.file_size());
        }
}

// The peak resident memory of a process (VmHWM) in MB, 0 when it is gone.
double PeakMB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// The child processes of pid (gleaner and its helpers).
std::vector<pid_t> Children(pid_t pid)
{
    std::vector<pid_t> children;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "children");
        for (pid_t child = 0; in >> child;)
            children.push_back(child);
    }
    return children;
}

struct Pass {
    double seconds = 0;
    double cullerCpu = 0;
    double crawlerCpu = 0;
    int documents = 0;
    double cullerPeakMB = 0;  // since culler started
    double crawlerPeakMB = 0; // the largest of its crawler processes
};

Pass IndexPass(CullerLaunch& culler, WimbrelClient& client)
{
    const double cullerBefore = CpuSeconds(culler.Pid());
    double crawlerBefore = 0;
    for (pid_t child : Children(culler.Pid()))
        crawlerBefore += CpuSeconds(child);
    double crawlerSeen = crawlerBefore;
    double crawlerPeak = 0;
    // The update's end is told by its end date, in seconds: the wait for the
    // next second stays out of the timing.
    const int64_t last = client.GetStatus().lastUpdate;
    while (last > 0 && GetDateTimeServices()->GetCurrentTime() <= last)
        CThread::Sleep(0.01);
    const auto start = Clock::now();
    const WimbrelClient::Status end = client.UpdateAndWait([&](const WimbrelClient::Status&) {
        double now = 0;
        for (pid_t child : Children(culler.Pid())) {
            now += CpuSeconds(child);
            crawlerPeak = std::max(crawlerPeak, PeakMB(child));
        }
        crawlerSeen = std::max(crawlerSeen, now);
    });
    Pass pass;
    pass.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    double crawlerNow = 0;
    for (pid_t child : Children(culler.Pid())) {
        crawlerNow += CpuSeconds(child);
        crawlerPeak = std::max(crawlerPeak, PeakMB(child));
    }
    pass.crawlerCpu = std::max(crawlerSeen, crawlerNow) - crawlerBefore;
    pass.crawlerPeakMB = crawlerPeak;
    pass.cullerPeakMB = PeakMB(culler.Pid());
    pass.cullerCpu = CpuSeconds(culler.Pid()) - cullerBefore;
    pass.documents = end.documents;
    return pass;
}

void Print(const char* name, const Pass& pass, long files, double bytes)
{
    const double mb = bytes / (1024.0 * 1024.0);
    std::printf("%s.seconds %.2f\n", name, pass.seconds);
    std::printf("%s.documents %d\n", name, pass.documents);
    std::printf("%s.docs_per_second %.1f\n", name, static_cast<double>(files) / pass.seconds);
    std::printf("%s.mb_per_second %.2f\n", name, mb / pass.seconds);
    std::printf("%s.crawler.cpu_seconds %.2f\n", name, pass.crawlerCpu);
    std::printf("%s.culler.cpu_seconds %.2f\n", name, pass.cullerCpu);
    const double total = pass.crawlerCpu + pass.cullerCpu;
    if (total > 0)
        std::printf("%s.crawler.cpu_share %.2f\n", name, pass.crawlerCpu / total);
    std::printf("%s.culler.peak_mb %.1f\n", name, pass.cullerPeakMB);
    std::printf("%s.crawler.peak_mb %.1f\n", name, pass.crawlerPeakMB);
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--folder")
            options.folder = next();
        else if (arg == "--generate-mb")
            options.generateMB = std::atoi(next().c_str());
        else if (arg == "--one-file-mb") {
            std::istringstream sizes(next());
            for (std::string size; std::getline(sizes, size, ',');)
                options.oneFileMB.push_back(std::atoi(size.c_str()));
        }
        else if (arg == "--bin")
            options.bin = next();
        else if (arg == "--keep")
            options.keep = true;
        else {
            std::fprintf(stderr, "usage: pipeline_bench [--folder DIR | --generate-mb N | --one-file-mb N[,N...]] "
                                 "[--bin DIR] [--keep]\n");
            return 2;
        }
    }
    const std::string root = bench::PrivateRoot("/tmp/wimbrel-pipeline-bench-XXXXXX");
    if (root.empty())
        return 1;
    int status = 0;
    // One run a file size (one run for a folder or generated files).
    std::vector<int> runs = options.oneFileMB;
    if (runs.empty())
        runs.push_back(0);
    for (const int oneFileMB : runs) {
        const std::string prefix = runs.size() > 1 ? "one" + std::to_string(oneFileMB) + "mb." : "";
        const std::string runRoot = runs.size() > 1 ? root + "/" + std::to_string(oneFileMB) : root;
        try {
            std::string folder = options.folder;
            if (folder.empty()) {
                folder = runRoot + "/text";
                Generate(folder, oneFileMB > 0 ? oneFileMB : options.generateMB, oneFileMB > 0);
                std::printf("%scorpus.folder %s\n", prefix.c_str(), folder.c_str());
            }
            folder = fs::canonical(folder).string();
            long files = 0;
            double bytes = 0;
            Measure(folder, files, bytes);
            std::printf("%scorpus.files %ld\n%scorpus.mb %.1f\n", prefix.c_str(), files, prefix.c_str(),
                        bytes / (1024.0 * 1024.0));

            const std::string index = runRoot + "/index";
            IndexConfig config;
            IndexedLocation location;
            location.mEnabled = true;
            CUTFConverter::ConvertUTF8toUTF16(folder, location.mPath);
            location.mName = location.mPath;
            location.mFileTypes = kAllFileTypes;
            config.mSettings.mLocations.push_back(location);
            IndexConfigFile(CFileSpec(index, false)).Write(config, {}, false);

            IndexerParams params;
            params.crawlerPath = options.bin + "/gleaner";
            params.indexPath = index;
            params.localLoginKey = NewLocalLoginKey();
            CullerLaunch culler;
            WimbrelClient client;
            client.Open(culler.Start(options.bin + "/culler", params), 120);
            if (!client.Login(params.localLoginKey))
                throw std::runtime_error("culler refused the login key");
            Print((prefix + "index").c_str(), IndexPass(culler, client), files, bytes);
            Print((prefix + "reindex").c_str(), IndexPass(culler, client), files, bytes);
            culler.Stop();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "pipeline_bench failed: %s\n", e.what());
            status = 1;
        }
        std::fflush(stdout);
        if (!options.keep && runs.size() > 1)
            fs::remove_all(runRoot);
    }
    if (options.keep)
        std::printf("kept %s\n", root.c_str());
    else
        fs::remove_all(root);
    return status;
}
