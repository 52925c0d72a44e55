#pragma once
// The hold library (lib/journalhold.so) preloaded into the programs a test
// starts, through a gate folder; indexer/tests/journalhold/journalhold.cpp
// says what the folder holds.

#include <string>

#include "foundation/tests/support/scoped_env.h"

// The programs started while the object lives have the hold library
// preloaded, its gate the folder gate.
class ScopedJournalHold {
public:
    explicit ScopedJournalHold(const std::string& gate)
        : mPreload("LD_PRELOAD", WIMBREL_BINARY_DIR "/lib/journalhold.so"),
          mGate("WIMBREL_TEST_HOLD_JOURNAL", gate.c_str())
    {
    }

private:
    ScopedEnv mPreload;
    ScopedEnv mGate;
};
