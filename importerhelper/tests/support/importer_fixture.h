#pragma once
// Test importer folders: a scratch folder with its own XDG folders and an
// importer folder into which tests install the test plug-ins
// (importerhelper/tests/plugins/testimporter.c) under names of their choice.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/tests/support/file_test_support.h"
#include "foundation/tests/support/scoped_env.h"

// The two builds of the test plug-in.
inline const char* const kTestImporter = "testimporter";
inline const char* const kTestHelperImporter = "testimporter_helper";  // asks to run in the helper

class ImporterTestFolder {
public:
    ImporterTestFolder()
        : mHome("HOME", mScratch.Path().c_str()),
          mData("XDG_DATA_HOME", (mScratch / "data").c_str()),
          mConfig("XDG_CONFIG_HOME", (mScratch / "config").c_str()),
          mRuntime("XDG_RUNTIME_DIR", (mScratch / "run").c_str())
    {
        mFolder = mScratch / "data/wimbrel/importers";
        std::filesystem::create_directories(mFolder);
        chmod(mFolder.c_str(), 0755);
        std::filesystem::create_directories(mScratch / "run");
        chmod((mScratch / "run").c_str(), 0700);
    }

    // $XDG_DATA_HOME/wimbrel/importers.
    const std::string& Folder() const { return mFolder; }
    std::string operator/(const std::string& name) const { return mScratch / name; }

    // Copies a build of the test plug-in into the importer folder as name.
    std::string Install(const char* variant, const std::string& name, mode_t mode = 0755) const
    {
        std::string source = std::string(WIMBREL_BINARY_DIR) + "/testimporters/" + variant + ".so";
        std::string target = mFolder + "/" + name;
        // A new file, never rewritten in place: this process may have the old one loaded.
        std::filesystem::remove(target);
        std::filesystem::copy_file(source, target);
        chmod(target.c_str(), mode);
        return target;
    }

    // Writes a file into the scratch folder and gives its path.
    std::string Document(const std::string& name, const std::string& text) const
    {
        std::string path = mScratch / name;
        WriteBytes(path, text);
        return path;
    }

private:
    ScratchFolder mScratch;
    ScopedEnv mHome;
    ScopedEnv mData;
    ScopedEnv mConfig;
    ScopedEnv mRuntime;
    std::string mFolder;
};
