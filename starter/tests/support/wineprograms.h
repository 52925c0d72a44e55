#pragma once
// Programs of the Windows tree run under wine by the Linux tests. The Windows
// tree runs those tests with WIMBREL_WINDOWS_PROGRAMS naming the folder of its
// programs; without it they are skipped. The wine prefix is the one
// scripts/wine-run.sh uses; its user's folders hold what the Windows programs
// keep (the starter's settings in the roaming application data, its log in
// the documents), so the tests that use them hold one CTest resource lock.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

inline const std::string kWineRun = WIMBREL_SOURCE_DIR "/scripts/wine-run.sh";

// The folder of the Windows programs; "" when not run from the Windows tree.
inline std::string WindowsProgramsFolder()
{
    const char* folder = std::getenv("WIMBREL_WINDOWS_PROGRAMS");
    return folder ? folder : "";
}

// The wine prefix.
inline std::string WinePrefix()
{
    const char* prefix = std::getenv("WIMBREL_WINEPREFIX");
    return prefix && *prefix ? prefix : "/tmp/wimbrel-wine-" + std::to_string(getuid());
}

// The user's folder in the wine prefix.
inline std::string WineUserFolder()
{
    const passwd* user = getpwuid(getuid());
    return WinePrefix() + "/drive_c/users/" + (user ? user->pw_name : "root");
}

inline std::string WineRoamingFolder() { return WineUserFolder() + "/AppData/Roaming"; }
inline std::string WineDocumentsFolder() { return WineUserFolder() + "/Documents"; }

// Forgets the servers the Windows clients of the prefix have met: the tests'
// servers make new certificates and listen on ports the system may give out
// again, which a client that remembers them takes for a changed certificate.
inline void ForgetKnownServers(const std::string& prefix = WinePrefix())
{
    const passwd* user = getpwuid(getuid());
    const std::string path =
        prefix + "/drive_c/users/" + (user ? user->pw_name : "root") + "/AppData/Roaming/Wimbrel/KnownServers";
    unlink(path.c_str());
}

// A Linux path as the Windows programs name it (wine's drive Z: is "/").
inline std::string WinePath(const std::string& path) { return "Z:" + path; }
