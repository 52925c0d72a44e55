#include "foundation/platform/processstart.h"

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
