/*
 * Keeps a text list of process IDs with their start ticks and matches it against the processes in
 * /proc. Add and Forget both go through Rewrite, which reads the list, filters it and writes it
 * whole while its lock object lives. Running only reads, then walks the process tree down from the
 * recorded processes. File errors are logged and not passed on, so callers see an empty list or an
 * unchanged file.
 */
#include "client/launchrecord.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "foundation/platform/launchfiles.h"
#include "foundation/platform/processstart.h"

namespace LaunchRecord {

namespace {

constexpr char kTempName[] = "WimbrelLaunchedServersTemp";
// How long a change waits for another client's change of the record.
constexpr double kLockWaitSeconds = 5;

// Fields of /proc/<pid>/stat after the command (which may hold spaces and
// parentheses): field 3 (state) is index 0.
std::vector<std::string> StatFields(int pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    // The last parenthesis ends the command: "42 (a) b) S 1" leaves "S" and "1", so the parent ID
    // is at index 1. A process already gone gives an empty line and so no fields.
    const size_t close = stat.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos)
        return fields;
    std::istringstream rest(stat.substr(close + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

std::string NameOf(int pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Gives an empty list when the file is missing or unreadable. Reading stops at the first text that
// is not a number: "12 500" followed by "13 x" yields the first pair alone.
std::vector<std::pair<int, unsigned long long>> Read()
{
    std::vector<std::pair<int, unsigned long long>> records;
    std::string bytes;
    try {
        if (!LaunchFiles::Read(kFileName, &bytes))
            return records;
    } catch (...) {
        std::fprintf(stderr, "Wimbrel: the record of launched servers could not be read\n");
        return records;
    }
    std::istringstream lines(bytes);
    int pid = 0;
    unsigned long long start = 0;
    while (lines >> pid >> start)
        if (pid > 0)
            records.emplace_back(pid, start);
    return records;
}

void Write(const std::vector<std::pair<int, unsigned long long>>& records)
{
    std::string bytes;
    for (const auto& [pid, start] : records)
        bytes += std::to_string(pid) + " " + std::to_string(start) + "\n";
    try {
        LaunchFiles::Remove(kTempName);
        // An empty list is stored as no file at all.
        if (records.empty())
            LaunchFiles::Remove(kFileName);
        else
            LaunchFiles::Write(kFileName, kTempName, bytes);
    } catch (...) {
        std::fprintf(stderr, "Wimbrel: the record of launched servers could not be written\n");
    }
}

// Without the lock the record is still changed.
void Lock(CLaunchLock& lock)
{
    try {
        if (!lock.Acquire(kLockWaitSeconds))
            std::fprintf(stderr, "Wimbrel: the record of launched servers stayed locked; changed without the lock\n");
    } catch (...) {
        std::fprintf(stderr, "Wimbrel: the lock of the record of launched servers could not be opened\n");
    }
}

// Writes the record again under its lock, without the processes that ended
// or are dropped, and with added (pid, start ticks) when given. Another
// client of this user may be changing the record: its change is read and
// kept only once it is written.
void Rewrite(const std::set<int>& dropped, const std::pair<int, unsigned long long>* added = nullptr)
{
    // Declared before Read and alive until the function returns, so that reading, filtering and
    // writing form one change.
    CLaunchLock lock(kLockName);
    Lock(lock);
    std::vector<std::pair<int, unsigned long long>> records;
    // A record "812 5000" is left out when process 812 now has start ticks 9000, as the ID then
    // belongs to another process.
    for (const auto& record : Read())
        if (ProcessStartTicks(record.first) == record.second && !dropped.count(record.first))
            records.push_back(record);
    // Appended after the filter, so it stays although Add also names its ID as dropped.
    if (added)
        records.push_back(*added);
    Write(records);
}

}  // namespace

void Add(int pid)
{
    const unsigned long long start = ProcessStartTicks(pid);
    // Without start ticks the process could not be recognised later, so nothing is recorded.
    if (pid <= 0 || start == 0)
        return;
    const std::pair<int, unsigned long long> added(pid, start);
    // Dropping the same ID first replaces an older record of it instead of doubling it.
    Rewrite({pid}, &added);
}

std::vector<int> Running()
{
    std::vector<int> pids;
    std::set<int> ours;
    // The set keeps an ID listed twice in the file from being returned twice.
    for (const auto& [pid, start] : Read())
        if (ProcessStartTicks(pid) == start && ours.insert(pid).second)
            pids.push_back(pid);
    if (pids.empty())
        return pids;
    // Parents of every process, for the descendants.
    std::map<int, int> parents;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(entry->d_name, &end, 10);
            // Skips entries that are not wholly a number, such as "self".
            if (!end || *end || pid <= 0)
                continue;
            const std::vector<std::string> fields = StatFields(static_cast<int>(pid));
            // A process that ended since the folder was listed has no fields and is passed over.
            if (fields.size() >= 2)
                parents[static_cast<int>(pid)] = std::atoi(fields[1].c_str());
        }
        closedir(proc);
    }
    // Passes repeat until one adds nothing, because the map runs by process ID and a child may
    // have a lower ID than its parent. With 900 recorded, its culler 950 and that one's gleaner
    // 120, the first pass adds 950, the second 120, and the third ends the loop.
    for (bool added = true; added;) {
        added = false;
        for (const auto& [pid, parent] : parents) {
            if (ours.count(pid) || !ours.count(parent))
                continue;
            const std::string name = NameOf(pid);
            // A child with another name is not joined, so processes below it are not reached
            // through it either.
            if (name != "culler" && name != "gleaner")
                continue;
            ours.insert(pid);
            pids.push_back(pid);
            added = true;
        }
    }
    return pids;
}

void Forget(const std::vector<int>& pids)
{
    // Descendants listed by Running may be among these IDs; having no record, they change nothing.
    Rewrite(std::set<int>(pids.begin(), pids.end()));
}

void Clear()
{
    Write({});
}

}  // namespace LaunchRecord
