#include "foundation/platform/processstart.h"

#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

unsigned long long ProcessStartTicks(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The fields after the command, which may hold spaces and parentheses:
    // the state (field 3) first, the start (field 22) at index 19.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::vector<std::string> fields;
    for (std::string field; fields.size() < 20 && rest >> field;)
        fields.push_back(field);
    if (fields.size() < 20 || fields[0] == "Z")
        return 0;
    return std::strtoull(fields[19].c_str(), nullptr, 10);
}

bool ProcessStartedBy(int pid, double seconds)
{
#ifdef __linux__
    // Clock jitter of the conversion, and the start time's ticks.
    constexpr double kSlackSeconds = 0.5;
    const unsigned long long start = ProcessStartTicks(pid);
    timespec now{}, sinceBoot{};
    if (start == 0 || clock_gettime(CLOCK_REALTIME, &now) != 0 || clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0)
        return true;
    const double booted = static_cast<double>(now.tv_sec - sinceBoot.tv_sec) +
                          static_cast<double>(now.tv_nsec - sinceBoot.tv_nsec) / 1e9;
    return booted + static_cast<double>(start) / static_cast<double>(sysconf(_SC_CLK_TCK)) <= seconds + kSlackSeconds;
#else
    (void)pid;
    (void)seconds;
    return true;
#endif
}
