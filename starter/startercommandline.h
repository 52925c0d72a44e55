#pragma once
// The starter's command line: options are matched case-insensitively, values
// are taken as typed. Parsing only records what was asked; Starter::Run
// applies it to the settings.
//
// Secrets: -pass and -localloginkey take either the text itself or "@PATH",
// a file of the running user, mode 0600 and not a link, whose first line is
// the secret (so it need not show in the process list). A client that
// launches the starter names itself, by its process ID, on the second line of
// its -localloginkey file.
//
// Bad: an unknown option, a missing value, a port value that is not decimal
// digits or above 65535, -firstport above -lastport, an -autostart value
// other than "0" or "1", -login with an empty password, and an @PATH that
// cannot be used. A bad option makes the program print the usage and exit 1;
// a help option prints it and exits 0.

#include <string>
#include <vector>

struct StarterOptions {
    std::string programPath;
    std::string adminLogin;       // -login; empty when not given
    std::string adminPassword;    // -pass, never empty when adminLogin is set
    bool portGiven = false;       // -port, -firstport or -lastport
    bool firstPortGiven = false;
    bool lastPortGiven = false;
    int portRangeFirst = 0;
    int portRangeLast = 0;
    bool quitAfterStart = false;  // -quit
    bool quitOrphan = false;      // -quitorphan
    std::string localLoginKey;    // -localloginkey
    int launcherPID = 0;          // the second line of -localloginkey's file; 0: none
    bool launchAll = false;       // -launch
    bool autoStartGiven = false;  // -autostart
    bool disableLaunchAtStartup = false;
};

enum class StarterCommandLine { kRun, kHelp, kBad };

// Highest port an option may name.
inline constexpr int kMaxPortNumber = 65535;

// Parses argv[1..argc-1] into options (programPath from argv[0]). Each
// problem found is appended to errors (one line each, without the secret).
StarterCommandLine ParseStarterCommandLine(int argc, const char* const* argv, StarterOptions& options,
                                           std::vector<std::string>& errors);

// The fourteen usage lines, naming the program as programName.
std::string StarterUsageText(const std::string& programName);

// The program's name as the user typed it: the last path component, without
// a ".exe" ending.
std::string StarterProgramName(const std::string& programPath);

// The hint printed when the program is started without any argument.
std::string StarterNoArgumentsHint(const std::string& programName);
