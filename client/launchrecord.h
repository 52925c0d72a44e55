#pragma once
// The server programs (starter, indexer) that this user's clients launched
// themselves: one "pid start-time" line each in a private file of the
// runtime folder. A later run ends exactly those, with the indexers and
// crawlers they started, and never a starter that Steward, systemd or the
// user runs. The start time (clock ticks since boot, /proc/<pid>/stat) keeps
// a recycled process ID from being taken for a recorded one.

#include <string>
#include <vector>

namespace LaunchRecord {

// The file's name in the runtime folder.
inline constexpr char kFileName[] = "WimbrelLaunchedServers";
// The lock a change of the record is made under (flock, in the same folder).
inline constexpr char kLockName[] = "WimbrelLaunchedServersLock";

// Records a process just launched (pid > 0). Failures are only logged.
void Add(int pid);
// The recorded processes still running as recorded, then the culler and
// gleaner processes they started (descendants by parent ID).
std::vector<int> Running();
// Forgets the records of those processes (and of ended ones); a record
// made since they were listed stays.
void Forget(const std::vector<int>& pids);
// Forgets every record.
void Clear();

}  // namespace LaunchRecord
