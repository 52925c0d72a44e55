#pragma once
// Reading back what a test's processes wrote and waiting for them, for the
// process-level tests.

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

// The whole file; empty when it cannot be read.
inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Polls condition every 20 ms for at most seconds.
template <class Condition>
bool WaitFor(Condition condition, double seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
