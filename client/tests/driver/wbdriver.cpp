// A small client for the process tests: it calls the library's C API, pumps
// WBIdle when the library asks for it and prints every source change it is
// told of, one line each:
//
//   change <name> kind=<starter|index> id=<n> conn=<0-2> logged=<0|1>
//          admin=<0|1> running=<0-4> reason=<n> error=<n> removed=<0|1>
//          collection=<0|1> server=<0|1> parent=<name|->
//
// "settings key-created=<0|1> read=<0|1>" after reading a settings file,
// "launched error=<n> reason=<n>" when a local launch has finished,
// "peak threads=<n> rss-kb=<n> children=<n>" (the most threads seen at once,
// the most memory held, the index sources of the starter) and "end" when it
// stops.
//
//   wbdriver [--user NAME] [--password PW] [--admin] [--key KEY]
//            [--settings PATH]
//            [--starter HOST PORT | --index HOST PORT ID |
//             --launch-indexer INDEXER CRAWLER INDEX | --launch-starter PROGRAM]
//            [--until logged|reason|index-logged|indexes=N|children=N|launched]
//            [--seconds N]
//
// The local login key stands for the one the client's settings file holds
// (--settings reads that file, making the key on a first run). "launched"
// waits for the launch to finish and, when it succeeded, for an index
// logged in.

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "client/searchcenter.h"
#include "client/wimbrelsearch.h"

namespace {

// Guards sNeedIdle. The callbacks may come while the main loop is busy or asleep, and the flag
// holds the request until the loop looks at it, so a wake-up sent when nobody is waiting is not
// lost.
std::mutex sMutex;
std::condition_variable sWake;
bool sNeedIdle = false;

// Only raises the flag and wakes the loop; WBIdle itself is left to main, which calls it without
// holding sMutex.
void NeedIdle(WBSearchCenterRef, void*)
{
    std::lock_guard<std::mutex> lock(sMutex);
    sNeedIdle = true;
    sWake.notify_one();
}

// Raises the flag without a notify, so a waiting loop notices within its 100 ms timeout. The
// changes themselves are fetched by main after WBIdle.
void SourcesChanged(WBSearchCenterRef, void*)
{
    std::lock_guard<std::mutex> lock(sMutex);
    sNeedIdle = true;
}

// Result of the one local launch a run can make. The error is meaningful only once finished is
// true; until then it holds -1, which the loop must not take for a failure, hence its test of
// finished first.
struct Launch {
    bool finished = false;
    int error = -1;
};
Launch sLaunch;

void Launched(WBSearchCenterRef, void*, WBErrorCodeValue error, WBDisconnectReasonCode reason)
{
    sLaunch.finished = true;
    sLaunch.error = error;
    std::printf("launched error=%d reason=%d\n", error, reason);
    // Output going to a file or pipe is buffered in blocks, so each report is flushed at once and
    // stays readable even if the driver is killed later.
    std::fflush(stdout);
}

// Command line as parsed. An empty host is accepted only together with a launch, and index tells
// whether host and port belong to an index or to a starter.
struct Options {
    std::string user, password, key, host, until, settings;
    std::string launchIndexer, launchCrawler, launchIndex, launchStarter;
    int port = 0;
    int indexID = 0;
    bool admin = false;
    bool index = false;
    double seconds = 30;
};

// A "Name: value" figure of /proc/self/status; 0 when missing.
long StatusFigure(const char* name)
{
    std::ifstream status("/proc/self/status");
    // The colon is part of the prefix, so a name matches a whole field and not the start of a
    // longer one. For "Threads:\t7", atol starts after the colon, skips the tab and returns 7; a
    // trailing unit such as " kB" ends the number.
    const std::string prefix = std::string(name) + ":";
    for (std::string line; std::getline(status, line);)
        if (line.rfind(prefix, 0) == 0)
            return std::atol(line.c_str() + prefix.size());
    return 0;
}

const char* SourceName(WBSourceRef source)
{
    if (!source)
        return "-";
    WBSourceInfos infos;
    WBGetSourceInfos(source, &infos);
    return infos.name;
}

// Exit status 2 marks a bad command line, as distinct from 1, which main returns when the awaited
// state was not reached in time.
int Usage()
{
    std::fprintf(stderr, "usage: wbdriver [--user NAME] [--password PW] [--admin] [--key KEY] "
                         "(--starter HOST PORT | --index HOST PORT ID) [--until WHAT] [--seconds N]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the following argument and moves i past it, or returns null at the end and leaves
        // i alone. It must run only after the option name has matched, as the && below ensures;
        // otherwise it would swallow an argument. With "--user" as the last argument it gives
        // null, the chain falls through to the last else and the run ends with status 2.
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* value = nullptr;
        if (arg == "--admin") {
            options.admin = true;
        } else if ((arg == "--user" || arg == "--password" || arg == "--key" || arg == "--until" ||
                    arg == "--seconds" || arg == "--settings" || arg == "--launch-starter") &&
                   (value = next())) {
            if (arg == "--user")
                options.user = value;
            else if (arg == "--password")
                options.password = value;
            else if (arg == "--key")
                options.key = value;
            else if (arg == "--until")
                options.until = value;
            else if (arg == "--settings")
                options.settings = value;
            else if (arg == "--launch-starter")
                options.launchStarter = value;
            else
                options.seconds = std::atof(value);
        } else if (arg == "--starter" && i + 2 < argc) {
            options.host = argv[++i];
            options.port = std::atoi(argv[++i]);
        } else if (arg == "--launch-indexer" && i + 3 < argc) {
            options.launchIndexer = argv[++i];
            options.launchCrawler = argv[++i];
            options.launchIndex = argv[++i];
        } else if (arg == "--index" && i + 3 < argc) {
            options.index = true;
            options.host = argv[++i];
            options.port = std::atoi(argv[++i]);
            options.indexID = std::atoi(argv[++i]);
        } else {
            return Usage();
        }
    }
    // A launch wins over --starter and --index further down, and --launch-indexer over
    // --launch-starter, when several are given.
    const bool launching = !options.launchIndexer.empty() || !options.launchStarter.empty();
    if (options.host.empty() && !launching)
        return Usage();

    int status = 0;
    WBSearchCenterRef center = WBInitSearchCenter(NeedIdle, nullptr, false, false);
    // The key and the settings are dealt with before a source is added or a launch begins, as both
    // of those may log in with the key.
    static_cast<SearchCenter*>(center)->SetLocalLoginKey(options.key);
    if (!options.settings.empty()) {
        bool created = false;
        const bool read = WBReadSearchCenterSettings(center, options.settings.c_str(), &created);
        std::printf("settings key-created=%d read=%d\n", created ? 1 : 0, read ? 1 : 0);
        std::printf("settings local-key=%s\n", static_cast<SearchCenter*>(center)->GetLocalLoginKey().c_str());
    }
    // Stays null in launch mode, where the library creates the sources itself. The "reason",
    // "logged" and "children=" conditions depend on this pointer, so they cannot be met after a
    // launch; "launched", "index-logged" and "indexes=" look at other sources too.
    WBSourceRef source = nullptr;
    int listener = 0;
    if (launching) {
        // Registered before the launch begins, so that changes made during it are recorded for
        // this listener.
        WBRegisterSourceNotification(center, SourcesChanged, &listener);
        if (!options.launchIndexer.empty())
            WBLaunchLocalFilesystemIndexer(center, options.launchIndexer.c_str(), options.launchCrawler.c_str(),
                                           options.launchIndex.c_str(), false, Launched, nullptr);
        else
            WBLaunchLocalStarter(center, options.launchStarter.c_str(), false, Launched, nullptr);
    } else if (options.index)
        source = static_cast<SearchCenter*>(center)->AddQuerySource(options.indexID, options.host, options.port, false,
                                                                     true, false, false, false, true, false, "",
                                                                     "index", nullptr, false);
    else
        source = WBAddSource(center, options.host.c_str(), options.port, true, false, options.admin);
    if (source) {
        WBSetSourceLogin(source, options.user.c_str(), options.password.c_str(), false);
        // The tests' scripted servers speak clear text.
        WBAllowClearTextLogin(source, true);
        // Login data and listener are in place before connecting, because the connection may need
        // the first and report to the second straight away.
        WBRegisterSourceNotification(center, SourcesChanged, &listener);
        WBConnectSource(source, options.admin, false);
    }

    // The steady clock keeps the limit right when the system time is changed during a run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    bool done = false;
    long threads = 0;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        // Sampled once a round, so a thread that lives only between two samples is missed.
        threads = std::max(threads, StatusFigure("Threads"));
        {
            // The block ends the lock before WBIdle runs: NeedIdle takes the same non-recursive
            // mutex and would deadlock if called from within WBIdle on this thread. Clearing the
            // flag before WBIdle keeps a request that arrives during the call, so the next round
            // does not wait.
            std::unique_lock<std::mutex> lock(sMutex);
            sWake.wait_for(lock, std::chrono::milliseconds(100), [] { return sNeedIdle; });
            sNeedIdle = false;
        }
        WBIdle(center);
        // Drains all pending changes, since one WBIdle may leave several. Meeting the condition
        // sets done without leaving this loop, so the remaining changes are still printed and
        // tests can count lines.
        for (;;) {
            WBSourceRef changed = nullptr;
            bool removed = false, mount = false;
            WBDisconnectReasonCode reason = 0;
            WBErrorCodeValue error = 0;
            WBGetSourceChangeAndUserInteractions(center, &listener, &changed, &removed, &mount, &reason, &error);
            if (!changed)
                break;
            WBSourceInfos infos;
            WBGetSourceInfos(changed, &infos);
            auto* object = static_cast<SearchSource*>(changed);
            std::printf("change %s kind=%s id=%d conn=%d logged=%d admin=%d running=%d reason=%d error=%d "
                        "removed=%d collection=%d server=%d parent=%s\n",
                        infos.name, infos.index ? "index" : "starter", infos.sourceID, infos.connectionState,
                        object->IsLoggedIn() ? 1 : 0, object->IsAdministrator() ? 1 : 0, infos.runningState, reason,
                        error, removed ? 1 : 0, infos.collection ? 1 : 0, infos.server ? 1 : 0,
                        SourceName(infos.parent));
            std::fflush(stdout);
            if ((options.until == "reason" && reason != 0 && changed == source) ||
                (options.until == "logged" && object->IsLoggedIn() && changed == source) ||
                (options.until == "index-logged" && infos.index && object->IsLoggedIn()) ||
                (options.until == "launched" && sLaunch.finished && infos.index && object->IsLoggedIn()))
                done = true;
        }
        // A failed launch also ends the wait, with status 0; the caller tells it from success by
        // the printed error.
        if (options.until == "launched" && sLaunch.finished && sLaunch.error != 0)
            done = true;
        // The launch may be reported after the index's last change.
        if (options.until == "launched" && sLaunch.finished)
            for (const auto& each : static_cast<SearchCenter*>(center)->Sources())
                if (each->GetKind() == SearchSource::kIndex && each->IsLoggedIn())
                    done = true;
        // Counts logged-in indexes over the whole center rather than below one source. For
        // "indexes=3" the prefix is 8 characters long, so atoi reads "3" and the third login ends
        // the run.
        if (options.until.rfind("indexes=", 0) == 0) {
            int logged = 0;
            for (const auto& each : static_cast<SearchCenter*>(center)->Sources())
                if (each->GetKind() == SearchSource::kIndex && each->IsLoggedIn())
                    ++logged;
            if (logged >= std::atoi(options.until.c_str() + 8))
                done = true;
        }
        // Here the children count whether logged in or not. The prefix has 9 characters, so
        // "children=2" compares with 2.
        if (options.until.rfind("children=", 0) == 0 && source &&
            static_cast<SearchSource*>(source)->GetChildren().size() >= std::strtoul(options.until.c_str() + 9, nullptr, 10))
            done = true;
    }
    threads = std::max(threads, StatusFigure("Threads"));
    // VmHWM is the kernel's own high-water mark of resident memory, so one reading at the end is
    // enough, unlike the thread count.
    std::printf("peak threads=%ld rss-kb=%ld children=%zu\n", threads, StatusFigure("VmHWM"),
                source ? static_cast<SearchSource*>(source)->GetChildren().size() : 0);
    // Without --until the driver runs to its deadline and that is a success. A word matching none
    // of the conditions, such as "never", runs just as long but gives 1.
    if (!done && !options.until.empty())
        status = 1;
    WBUnregisterSourceNotification(center, &listener);
    WBReleaseSearchCenter(center);
    // Printed after the center is released, so its presence shows that the shutdown came to an end
    // as well.
    std::printf("end\n");
    return status;
}
