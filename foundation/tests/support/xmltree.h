#pragma once
// Helpers for tests on mxml trees.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/net/xmlhelper.h"

// Deletes the tree it holds.
struct TreeDeleter {
    void operator()(mxml_node_t* node) const
    {
        if (node)
            mxmlDelete(node);
    }
};
using Tree = std::unique_ptr<mxml_node_t, TreeDeleter>;

// The tree as XMLHelper saves it (the save must succeed).
inline std::string Saved(mxml_node_t* node)
{
    std::string text;
    EXPECT_TRUE(XMLHelper::SaveToString(node, text));
    return text;
}
