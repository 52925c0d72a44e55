#pragma once
// Whole-file reading and safe replacement for settings files: a new content
// is written to a temporary file beside the target (with the given mode) and
// then takes the target's place in one step, so a reader sees the old or the
// new file, never a partial one, and a failed write leaves the old file.

#include <mxml.h>
#include <string>

class CFileSpec;

enum class SettingsFileRead {
    kMissing,  // no such file
    kRead,     // text holds the whole file
    kFailed,   // the file exists but could not be read
};

// Reads only a regular file: a symbolic link in its place (never followed),
// a FIFO or a device is kFailed, without waiting.
SettingsFileRead ReadSettingsFile(const CFileSpec& file, std::string& text);

// An advisory lock on a folder of this user's settings files, held by a
// read-modify-write of a file there that several programs of the user
// change (from its read to its rename), so that none writes back what it
// read before another's change. Waits as long as it takes (holders hold it
// briefly); not held when the folder cannot be opened. Windows: never held.
// Two locks of one folder exclude each other, in one process too.
class SettingsFolderLock {
public:
    explicit SettingsFolderLock(const CFileSpec& folder);
    ~SettingsFolderLock();
    SettingsFolderLock(const SettingsFolderLock&) = delete;
    SettingsFolderLock& operator=(const SettingsFolderLock&) = delete;

    bool Held() const { return mFd >= 0; }

private:
    int mFd = -1;
};

// Throws (a 'file' ContextualException) when the file could not be written;
// the target is then unchanged and the temporary file removed. A folder in
// the file's place is refused before anything is written. Under a held lock
// of the file's folder, a temporary file that a killed writer left is
// removed first (without the lock it may be another writer's).
void WriteSettingsFile(const CFileSpec& file, const std::string& text, unsigned int mode,
                       const SettingsFolderLock* lock = nullptr);

// Renames a damaged file to "<name>.damaged" (numbered when taken) so that a
// new file never overwrites it. False when it could not be moved, and for a
// folder, which is never moved.
bool KeepDamagedSettingsFileAside(const CFileSpec& file);

// Loads the text of a settings or configuration file (all text opaque) and
// takes out its root (repaired to rootName when it has another name); null
// when the text is not well-formed XML. The root belongs to the caller.
mxml_node_t* LoadSettingsTree(const std::string& text, const char* rootName);

// The text with every byte that does not begin a legal UTF-8 sequence (and
// each UTF-16 surrogate encoded in UTF-8, and NUL) replaced by '?': what an
// XML file can carry and read back.
std::string ValidUTF8(const std::string& text);
