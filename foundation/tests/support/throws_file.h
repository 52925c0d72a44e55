/*
 * Runs the call inside a try block and turns the outcome into a gtest AssertionResult, so a
 * mismatch is reported with what was thrown instead of escaping into the test.
 */
#pragma once
// A check that a call fails with a given 'file' error (class, what, when).

#include <gtest/gtest.h>

#include "foundation/core/exceptions.h"

template <class Call>
::testing::AssertionResult ThrowsFile(Call&& call, int what, int when)
{
    try {
        call();
    } catch (const ContextualException& e) {
        if (e.mClassCode == kClassFile && e.mWhat == what && e.mWhen == when)
            return ::testing::AssertionSuccess();
        // The err value is only printed, not compared.
        return ::testing::AssertionFailure() << "threw " << ClassCodeString(e.mClassCode) << " " << e.mWhat << "/"
                                             << e.mWhen << " err " << e.mErr;
    } catch (...) {
        return ::testing::AssertionFailure() << "threw another exception type";
    }
    return ::testing::AssertionFailure() << "did not throw";
}
