// A stand-in indexer for the starter's launch tests, copied under the
// indexer's program name beside a link to warden. It takes its params file as
// the indexer does, keeps a copy of it in the index folder ("params.txt"), and
// behaves as the file "fake-mode" in the index folder says:
//   ok        records its PID in Config, listens on a loopback port, reports
//             it ("port.txt" too) and runs until SIGTERM;
//   slow-stop as ok, but ends 2 s after SIGTERM;
//   levels    reports a failure: 'Wmbl' 9 pushed first, 'Indx' 7 above it,
//             and ends 3 s later ("levels W I": 'Indx' I pushed first,
//             'Wmbl' W above it, and ends at once);
//   file      reports a failure with a 'file' level only;
//   truncated leaves a result file cut inside its level list;
//   hang      records its PID and never reports;
//   die       ends without a result.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "foundation/core/exceptions.h"
#include "foundation/platform/launchfiles.h"
#include "foundation/platform/launchparams.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

void WriteConfig(const std::string& index)
{
    WriteFile(index + "/Config", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Config><IndexerPID>" +
                                     std::to_string(getpid()) + "</IndexerPID></Config>");
}

void Report(uint16_t port, const HierarchicalException* failure, size_t cut = 0)
{
    std::string bytes = FormatIndexerResult(0, port, failure);
    if (cut > 0)
        bytes.resize(bytes.size() - cut);
    LaunchFiles::Write(kIndexerResultFileName, kIndexerResultTempFileName, bytes);
}

}  // namespace

int main()
{
    std::string text;
    if (!LaunchFiles::Take(kIndexerParamsFileName, &text))
        return 3;
    const IndexerParams params = ParseIndexerParams(text);
    const std::string& index = params.indexPath;
    WriteFile(index + "/params.txt", text);
    std::string mode = ReadFile(index + "/fake-mode");
    while (!mode.empty() && (mode.back() == '\n' || mode.back() == ' '))
        mode.pop_back();

    if (mode == "levels") {
        HierarchicalException failure(kClassEngine, 9, 1, 0, static_cast<const std::string*>(nullptr));
        failure.AddLevel(kClassIndexer, 7, 2, 0, static_cast<const std::string*>(nullptr));
        Report(0, &failure);
        sleep(3); // a failed indexer may take a while to end
        return 1;
    }
    if (mode.rfind("levels ", 0) == 0) {
        int engine = 0, indexer = 0;
        std::istringstream(mode.substr(7)) >> engine >> indexer;
        HierarchicalException failure(kClassIndexer, indexer, 1, 0, static_cast<const std::string*>(nullptr));
        failure.AddLevel(kClassEngine, engine, 2, 0, static_cast<const std::string*>(nullptr));
        Report(0, &failure);
        return 1;
    }
    if (mode == "file") {
        HierarchicalException failure(kClassFile, 4, 1, 2, static_cast<const std::string*>(nullptr));
        Report(0, &failure);
        return 1;
    }
    if (mode == "truncated") {
        HierarchicalException failure(kClassIndexer, 7, 1, 0, static_cast<const std::string*>(nullptr));
        Report(0, &failure, 5);
        return 1;
    }
    if (mode == "die")
        return 1;
    WriteConfig(index);
    if (mode == "hang") {
        for (;;)
            pause();
    }
    sigset_t termination;
    sigemptyset(&termination);
    sigaddset(&termination, SIGTERM);
    if (mode == "slow-stop")
        sigprocmask(SIG_BLOCK, &termination, nullptr);
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 5) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 2;
    const uint16_t port = ntohs(address.sin_port);
    WriteFile(index + "/port.txt", std::to_string(port));
    Report(port, nullptr);
    if (mode == "slow-stop") {
        int signal = 0;
        sigwait(&termination, &signal);
        sleep(2);
        return 0;
    }
    for (;;)
        pause();
}
