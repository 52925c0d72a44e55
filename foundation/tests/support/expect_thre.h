/*
 * Runs the call and turns its outcome into a gtest result, so a mismatch prints the numbers thrown
 * instead of letting the exception end the test.
 */
#pragma once
// Checks that a call fails with a given 'thre' error.

#include <gtest/gtest.h>

#include "foundation/core/exceptions.h"

template <class Call>
::testing::AssertionResult ThrowsThre(Call&& call, int what, int when)
{
    try {
        call();
    } catch (const ContextualException& e) {
        // mErr must be 0 as well: matching what and when with an mErr of 11 still fail.
        if (e.mClassCode == kClassThread && e.mWhat == what && e.mWhen == when && e.mErr == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "threw " << ClassCodeString(e.mClassCode) << " " << e.mWhat
                                             << "/" << e.mWhen << " err " << e.mErr;
    } catch (...) {
        return ::testing::AssertionFailure() << "threw another exception type";
    }
    return ::testing::AssertionFailure() << "did not throw";
}
