#pragma once
// An index folder set up before its culler first runs.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tests/support/file_test_support.h"
#include "foundation/text/utfconverter.h"
#include "indexer/indexconfig.h"

// An index folder (made private, or taken as it is when it exists) whose
// settings index one folder (every search logged when logQuery).
inline void WriteIndexOfFolder(const std::string& indexPath, const std::string& folder, bool logQuery = false)
{
    if (mkdir(indexPath.c_str(), 0700) != 0) {
        ASSERT_EQ(errno, EEXIST) << indexPath;
    }
    IndexedLocation location;
    location.mEnabled = true;
    CUTFConverter::ConvertUTF8toUTF16(folder, location.mPath);
    location.mFileTypes = kAllFileTypes;
    IndexConfig config;
    config.mSettings.mLocations = {location};
    config.mLogQuery = logQuery;
    IndexConfigFile(CFileSpec(indexPath, false)).Write(config, {}, false);
}

// An index folder whose settings index one folder of text files.
inline void WriteIndexWithLocation(const std::string& indexPath, const std::string& folder,
                                   const std::vector<std::pair<std::string, std::string>>& files)
{
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    for (const auto& [name, text] : files)
        WriteBytes(folder + "/" + name, text);
    WriteIndexOfFolder(indexPath, folder);
}
