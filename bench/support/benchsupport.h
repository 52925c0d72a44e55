#pragma once
// Helpers shared by the benchmark programs.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace bench {

// A made-up word for rank n: distinct ranks give distinct words.
inline std::string Word(int n)
{
    static const char* const syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "po"};
    std::string word;
    for (int k = n + 1; k > 0; k /= 10)
        word += syllables[k % 10];
    return word;
}

// Makes a fresh folder from a mkdtemp pattern (ending in XXXXXX) and points
// the runtime folder, home and XDG folders into it; the folder, or "" when
// it could not be made.
inline std::string PrivateRoot(const std::string& pattern)
{
    std::string name = pattern;
    if (!mkdtemp(name.data()))
        return "";
    const std::string root = name;
    for (const char* sub : {"/run", "/home"})
        mkdir((root + sub).c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", (root + "/run").c_str(), 1);
    setenv("HOME", (root + "/home").c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/home/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/home/config").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/home/state").c_str(), 1);
    return root;
}

// CPU seconds (user + system) of a process, 0 when it is gone.
inline double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i)
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench
