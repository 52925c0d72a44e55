/*
 * Makes a uniquely named folder that lives as long as its ScratchFolder object, whose operator/
 * builds the paths that the byte writer, reader and existence check take.
 */
#pragma once
// Helpers of the file tests: a scratch folder removed afterwards, small file
// writers, and a check that a call fails with a given 'file' error.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "foundation/core/exceptions.h"
#include "foundation/tests/support/scoped_env.h"
#include "foundation/tests/support/throws_file.h"

class ScratchFolder {
public:
    ScratchFolder()
    {
        std::string pattern = std::filesystem::temp_directory_path().string() + "/wimbrel-test-XXXXXX";
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer; pattern
        // then holds the real name.
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        mPath = pattern;
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        // A test may have taken the owner's rights from the folder, and remove_all could then not
        // empty it. The error code keeps both calls from throwing in the destructor.
        std::filesystem::permissions(mPath, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(mPath, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::string& Path() const { return mPath; }
    std::string operator/(const std::string& name) const { return mPath + "/" + name; }

private:
    std::string mPath;
};

inline void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool PathExists(const std::string& path)
{
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return lstat(path.c_str(), &st) == 0;
}

