#pragma once
// ImporterHelperProcess: one running importer helper (sifter) and its two
// pipes, as the crawler uses it: started when the first file needs it, asked
// one file at a time, and stopped (killed and reaped) when an exchange breaks
// or times out, so that the next file starts a new one.
//
// Starting a helper makes this process ignore SIGPIPE (a helper that has ended
// must give a failed write, not end the crawler). Not thread-safe, except
// RequestTermination, which only sends a signal.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <string>

class ImporterHelperProcess {
public:
    explicit ImporterHelperProcess(std::string program);
    // Closes the helper's input, gives it a moment to end, then kills it.
    ~ImporterHelperProcess();
    ImporterHelperProcess(const ImporterHelperProcess&) = delete;
    ImporterHelperProcess& operator=(const ImporterHelperProcess&) = delete;

    const std::string& Program() const { return mProgram; }
    bool IsRunning() const { return mPid > 0; }
    pid_t Pid() const { return mPid; }

    // Starts the helper when none runs; true when one runs afterwards.
    bool Start();

    enum class Answer {
        kAttributes,  // attributes holds the reply's bytes
        kNoResult,    // the helper answered 0; it stays
        kBroken,      // no helper, a failed write or read, or a bad length: the helper was stopped
        kTimedOut,    // no whole reply within the limit: the helper was stopped
    };
    // One request; the limit covers writing the request and reading the reply.
    Answer Ask(const std::string& path, const std::string& contentType, std::chrono::milliseconds limit,
               std::string& attributes);

    // Kills the helper (when running) and reaps it.
    void Stop();
    // Asks the helper to end (SIGTERM); safe in a signal handler.
    void RequestTermination() const;

private:
    void CloseDescriptors();

    std::string mProgram;
    std::atomic<pid_t> mPid{-1};  // read by RequestTermination on the termination path
    int mToHelper = -1;    // the helper's standard input
    int mFromHelper = -1;  // the helper's standard output
};
