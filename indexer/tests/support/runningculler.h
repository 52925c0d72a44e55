#pragma once
// The protocol tests' culler: launched by the test with its params, asked to
// stop when the test ends; and the readers of its answers' values.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "foundation/net/xmlhelper.h"
#include "cullerprocess.h"

// The value of an answer's element: empty, -1 or false when it is missing.
inline std::string Text(mxml_node_t* root, const char* name)
{
    std::string value;
    XMLHelper::GetString(root, name, value);
    return value;
}

inline int Int(mxml_node_t* root, const char* name)
{
    int value = -1;
    XMLHelper::GetInt(root, name, value);
    return value;
}

inline bool Bool(mxml_node_t* root, const char* name)
{
    bool value = false;
    XMLHelper::GetBool(root, name, value);
    return value;
}

// Lets this process hold `descriptors` open files (within its hard limit).
inline void AllowOpenFiles(rlim_t descriptors)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < descriptors) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? descriptors : std::min(descriptors, limit.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_GE(limit.rlim_cur, descriptors);
}

// A culler the test launches (Start) and that is stopped by SIGTERM at the
// test's end; mResult holds what its launch reported.
class RunningCullerTest : public ::testing::Test {
protected:
    void Start(const IndexerParams& params)
    {
        const auto bytes = mCuller.Launch(params);
        ASSERT_TRUE(bytes.has_value());
        ASSERT_TRUE(ParseIndexerResult(*bytes, mResult));
        ASSERT_TRUE(mResult.levels.empty());
    }
    void TearDown() override
    {
        mCuller.Terminate();
        EXPECT_TRUE(mCuller.WaitForExit());
    }

    CullerProcess mCuller;
    IndexerResult mResult;
};
