/*
 * Turns the starter's arguments into a StarterOptions and a verdict to run, show help or refuse,
 * and builds the texts shown to the user. The parser makes one pass from left to right, with small
 * helpers that check numbers and fetch secrets either from the argument or from a file. Mistakes
 * are collected as messages while parsing goes on, so one run can report several of them. Nothing
 * is applied here: the caller acts on the options, and should do so only when the verdict allows
 * it.
 */
#include "starter/startercommandline.h"

#include <climits>

#include "foundation/settings/startersettings.h"
#include "starter/secretfile.h"

namespace {

// Changes ASCII letters only, whatever the locale, and turns null into an empty string. Option
// names are compared in this form, while values keep their case.
std::string Lowered(const char* text)
{
    std::string lowered = text ? text : "";
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return lowered;
}

// A process ID in decimal digits alone; 0 for anything else.
int ParseProcessID(const std::string& text)
{
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
        // Tested after each digit, so value is at most INT_MAX before the next multiplication and
        // can't overflow, however long the text is.
        if (value > INT_MAX)
            return 0;
    }
    return static_cast<int>(value);
}

// Decimal digits only, at most kMaxPortNumber; empty is 0.
bool ParsePort(const std::string& text, int& port)
{
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
        // Stops at the first digit that goes too far, so a long number can't overflow. On refusal
        // port keeps its old value.
        if (value > kMaxPortNumber)
            return false;
    }
    port = static_cast<int>(value);
    return true;
}

// A secret option's value: the text itself, or the first line of the file
// "@PATH" names, the line after it into *nextLine when given (empty when the
// value is the text itself).
bool TakeSecret(const std::string& option, const std::string& value, std::string& secret,
                std::vector<std::string>& errors, std::string* nextLine = nullptr)
{
    // Cleared first, so a caller never sees text left from before when the secret is given
    // directly.
    if (nextLine)
        nextLine->clear();
    // A secret that itself begins with '@' can't be given directly; it has to come from a file.
    if (value.empty() || value[0] != '@') {
        secret = value;
        return true;
    }
    std::string reason;
    if (ReadSecretFile(value.substr(1), secret, reason, nextLine))
        return true;
    // The message names the option and the file, not the secret.
    errors.push_back(option + ": the file " + value.substr(1) + " " + reason);
    return false;
}

}  // namespace

// Resets options and adds to errors without clearing it. Arguments are handled in order, so a
// later option overrides an earlier one of the same kind.
StarterCommandLine ParseStarterCommandLine(int argc, const char* const* argv, StarterOptions& options,
                                           std::vector<std::string>& errors)
{
    options = StarterOptions();
    options.programPath = argc > 0 && argv[0] ? argv[0] : "";
    bool bad = false;
    bool help = false;
    auto arg = [&](int i) { return std::string(argv[i] ? argv[i] : ""); };
    for (int i = 1; i < argc; ++i) {
        const std::string option = Lowered(argv[i]);
        // The number of arguments after this one; the branches test it before they read a value,
        // which keeps arg within argv.
        const int following = argc - 1 - i;
        // For "-login ann -pass x" at i = 1, argc is 5 and following is 3, just enough. Other
        // shapes fall through to the -login branch further down.
        if (option == "-login" && following >= 3 && Lowered(argv[i + 2]) == "-pass") {
            std::string password;
            if (!TakeSecret("-pass", arg(i + 3), password, errors)) {
                bad = true;
            } else if (password.empty()) {
                errors.push_back("-login: an administrator needs a password");
                bad = true;
            } else {
                options.adminLogin = arg(i + 1);
                options.adminPassword = password;
            }
            // Skipped even after an error, so the name and password are not read as options
            // themselves.
            i += 3;
        } else if ((option == "-port" || option == "-firstport" || option == "-lastport") && following >= 1) {
            int port = 0;
            if (!ParsePort(arg(i + 1), port)) {
                errors.push_back(option + ": not a port number from 0 to 65535: " + arg(i + 1));
                bad = true;
            } else {
                options.portGiven = true;
                // "-port 8000" passes both tests and gives the range 8000 to 8000, while
                // -firstport and -lastport each set one end.
                if (option != "-lastport") {
                    options.portRangeFirst = port;
                    options.firstPortGiven = true;
                }
                if (option != "-firstport") {
                    options.portRangeLast = port;
                    options.lastPortGiven = true;
                }
            }
            ++i;
        } else if (option == "-quit") {
            options.quitAfterStart = true;
        } else if (option == "-quitorphan") {
            options.quitOrphan = true;
        } else if (option == "-localloginkey" && following >= 1) {
            std::string launcher;
            if (!TakeSecret(option, arg(i + 1), options.localLoginKey, errors, &launcher))
                bad = true;
            // The launcher's process ID is the line after the key in the file. A key given
            // directly leaves launcher empty, which parses to 0.
            options.launcherPID = ParseProcessID(launcher);
            ++i;
        } else if (option == "-launch") {
            options.launchAll = true;
        } else if (option == "-autostart" && following >= 1) {
            const std::string value = arg(i + 1);
            if (value == "0" || value == "1") {
                options.autoStartGiven = true;
                options.disableLaunchAtStartup = value == "0";
            } else {
                errors.push_back("-autostart: the value must be 0 or 1");
                bad = true;
            }
            ++i;
        } else if (option.compare(0, 5, "-psn_") == 0) {
            // Added by some launchers; ignored.
        } else if (option == "-h" || option == "--help" || option == "/?") {
            help = true;
        } else if (option == "-login") {
            errors.push_back("-login needs a login name, then -pass and the password (or -pass @FILE)");
            bad = true;
            // Ends the parsing: without the expected shape it is unclear which word is the
            // password, and reading on could repeat it in an "unknown option" message.
            i = argc;
        } else if (option == "-pass") {
            errors.push_back("-pass needs -login and a login name before it");
            bad = true;
            // Skips the word after -pass for the same reason, so it is not reported as an unknown
            // option.
            ++i;
        } else if (option == "-port" || option == "-firstport" || option == "-lastport" ||
                   option == "-localloginkey" || option == "-autostart") {
            // Reached only when the option is the last argument, since the branches above take it
            // whenever a value follows.
            errors.push_back(option + " needs a value");
            bad = true;
        } else {
            errors.push_back("unknown option: " + arg(i));
            bad = true;
            // A value typed after it belongs to it: not another unknown option.
            if (following >= 1 && !arg(i + 1).empty() && arg(i + 1)[0] != '-' && arg(i + 1) != "/?")
                ++i;
        }
    }
    // Checked after the loop because the two options may come in either order. Equal ends are
    // accepted, as -port sets them.
    if (options.firstPortGiven && options.lastPortGiven && options.portRangeFirst > options.portRangeLast) {
        errors.push_back("-firstport is above -lastport");
        bad = true;
    }
    // One error spoils the whole command line, and it wins over a request for help. The secrets
    // are wiped so that a refused command line does not hand them on; the other options stay
    // filled in.
    if (bad) {
        options.adminPassword.clear();
        options.localLoginKey.clear();
        return StarterCommandLine::kBad;
    }
    return help ? StarterCommandLine::kHelp : StarterCommandLine::kRun;
}

std::string StarterProgramName(const std::string& programPath)
{
    const size_t slash = programPath.find_last_of("/\\");
    std::string name = slash == std::string::npos ? programPath : programPath.substr(slash + 1);
    // The size test keeps a file named just ".exe" from becoming empty. "C:\bin\Warden.EXE" gives
    // "Warden", with its case kept.
    if (name.size() > 4 && Lowered(name.c_str() + name.size() - 4) == ".exe")
        name.resize(name.size() - 4);
    // An empty path, or one that ends in a slash, leaves no name, so a fixed one stands in.
    return name.empty() ? "warden" : name;
}

std::string StarterUsageText(const std::string& programName)
{
#ifdef _WIN32
    // Goes into the middle of a sentence, after "Its log: " and before a full stop, so it has
    // neither a capital nor a stop of its own.
    const char* log = "WimbrelStarter.log in the folder \"Wimbrel Server\"\nof the user's home folder";
#else
    const char* log = "$XDG_STATE_HOME/Wimbrel Server/WimbrelStarter.log\n(by default under ~/.local/state)";
#endif
    // Starting from programName makes each + a std::string append. The default port comes from
    // StarterSettings, so the text follows that constant if it changes.
    return "usage: " + programName +
           " [options...]\n"
           "The starter service of this user's server: it lists the server's indexes\n"
           "to its clients and starts an index's indexer at its own start with -launch,\n"
           "when the index's schedule is due, or when its administrator asks for it\n"
           "(Seeker, or teller -mode a). It listens on 127.0.0.1 (on every address\n"
           "once an index or administrator is open to other machines), on port " +
           std::to_string(StarterSettings::kDefaultStarterPort) +
           "\nunless -port chose another.\n"
           "Its log: " +
           log + ".\n"
           "  -login Login -pass Password    # make Login an administrator, with Password\n"
           "                                 # (-pass @FILE: the first line of FILE)\n"
           "  -port Port                     # listen on Port from now on (kept in the\n"
           "                                 # settings); 0: a free port at each start\n"
           "  -firstport Port -lastport Port # listen on the first free port of the range\n"
           "  -autostart 0 | 1               # do not / do start at login\n"
           "  -quit                          # quit after setting the port or login\n"
           "  -quitorphan                    # quit when the last client disconnects,\n"
           "                                 # or its launcher ends with no client\n"
           "                                 # (unless updates are scheduled)\n"
           "  -localloginkey key | @FILE     # the key a client of this user on this\n"
           "                                 # machine logs in with, without a password\n"
           "  -launch                        # start every index at this start\n";
}

std::string StarterNoArgumentsHint(const std::string& programName)
{
    return "For command line usage:\n    " + programName + " -h\n\n";
}
