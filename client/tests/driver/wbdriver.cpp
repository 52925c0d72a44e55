// A small client for the process tests: it calls the library's C API, pumps
// WBIdle when the library asks for it and prints every source change it is
// told of, one line each:
//
//   change <name> kind=<starter|index> id=<n> conn=<0-2> logged=<0|1>
//          admin=<0|1> running=<0-4> reason=<n> error=<n> removed=<0|1>
//          collection=<0|1> server=<0|1> parent=<name|->
//
// and "end" when it stops.
//
//   wbdriver [--user NAME] [--password PW] [--admin] [--key KEY]
//            [--starter HOST PORT | --index HOST PORT ID]
//            [--until logged|reason|index-logged|indexes=N] [--seconds N]
//
// The local login key stands for the one the client's settings file holds.

#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "client/searchcenter.h"
#include "client/wimbrelsearch.h"

namespace {

std::mutex sMutex;
std::condition_variable sWake;
bool sNeedIdle = false;

void NeedIdle(WBSearchCenterRef, void*)
{
    std::lock_guard<std::mutex> lock(sMutex);
    sNeedIdle = true;
    sWake.notify_one();
}

void SourcesChanged(WBSearchCenterRef, void*)
{
    std::lock_guard<std::mutex> lock(sMutex);
    sNeedIdle = true;
}

struct Options {
    std::string user, password, key, host, until;
    int port = 0;
    int indexID = 0;
    bool admin = false;
    bool index = false;
    double seconds = 30;
};

const char* SourceName(WBSourceRef source)
{
    if (!source)
        return "-";
    WBSourceInfos infos;
    WBGetSourceInfos(source, &infos);
    return infos.name;
}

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
        auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* value = nullptr;
        if (arg == "--admin") {
            options.admin = true;
        } else if ((arg == "--user" || arg == "--password" || arg == "--key" || arg == "--until" ||
                    arg == "--seconds") &&
                   (value = next())) {
            if (arg == "--user")
                options.user = value;
            else if (arg == "--password")
                options.password = value;
            else if (arg == "--key")
                options.key = value;
            else if (arg == "--until")
                options.until = value;
            else
                options.seconds = std::atof(value);
        } else if (arg == "--starter" && i + 2 < argc) {
            options.host = argv[++i];
            options.port = std::atoi(argv[++i]);
        } else if (arg == "--index" && i + 3 < argc) {
            options.index = true;
            options.host = argv[++i];
            options.port = std::atoi(argv[++i]);
            options.indexID = std::atoi(argv[++i]);
        } else {
            return Usage();
        }
    }
    if (options.host.empty())
        return Usage();

    int status = 0;
    WBSearchCenterRef center = WBInitSearchCenter(NeedIdle, nullptr, false, false);
    static_cast<SearchCenter*>(center)->SetLocalLoginKey(options.key);
    WBSourceRef source = nullptr;
    if (options.index)
        source = static_cast<SearchCenter*>(center)->AddQuerySource(options.indexID, options.host, options.port, false,
                                                                     true, false, false, false, true, false, "",
                                                                     "index", nullptr, false);
    else
        source = WBAddSource(center, options.host.c_str(), options.port, true, false, options.admin);
    WBSetSourceLogin(source, options.user.c_str(), options.password.c_str(), false);
    int listener = 0;
    WBRegisterSourceNotification(center, SourcesChanged, &listener);
    WBConnectSource(source, options.admin, false);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    bool done = false;
    while (!done && std::chrono::steady_clock::now() < deadline) {
        {
            std::unique_lock<std::mutex> lock(sMutex);
            sWake.wait_for(lock, std::chrono::milliseconds(100), [] { return sNeedIdle; });
            sNeedIdle = false;
        }
        WBIdle(center);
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
                (options.until == "index-logged" && infos.index && object->IsLoggedIn()))
                done = true;
        }
        if (options.until.rfind("indexes=", 0) == 0) {
            int logged = 0;
            for (const auto& each : static_cast<SearchCenter*>(center)->Sources())
                if (each->GetKind() == SearchSource::kIndex && each->IsLoggedIn())
                    ++logged;
            if (logged >= std::atoi(options.until.c_str() + 8))
                done = true;
        }
    }
    if (!done && !options.until.empty())
        status = 1;
    WBUnregisterSourceNotification(center, &listener);
    WBReleaseSearchCenter(center);
    std::printf("end\n");
    return status;
}
