#pragma once
// FileTypeDefinitions: ready-made indexed locations offered by file-type
// definition files (".wbdef"), merged into an index's settings when a client
// asks for them. Three folders are searched in order: the program's resources
// ("<program folder>/../share/wimbrel/WBDefs"), the machine's
// ("/etc/wimbrel/WBDefs") and the user's ("$XDG_DATA_HOME/wimbrel/WBDefs").
//
// A definition file (UTF-8 XML):
//   Config / WimbrelFileTypeDefinition
//     Enabled, SortOrder, WBDefID, Version, MinOS, MaxOS, IconPath  (as in a Location)
//     Icon                          the icon's path
//     Languages / en / Name, Comments
//     Locations / Location*: Path ("~" = the home folder), OnlyIndexInsideFolderPatterns/Pattern*,
//                            OnlyIndexFilePatterns/Pattern*, FileTypes (all; used as it
//                            stands), IndexInvisibleFiles (true)
// Precedence: a definition already in the settings, then the folders in
// search order, win over later ones of the same signature unless those have
// a higher Version. A definition applies when the system version lies within
// MinOS..MaxOS (a bound whose major is 0 is no bound) and its Path is a
// folder. Files that cannot be read or parsed are skipped.
//
// An enabled definition location is never dropped because its folder is
// missing for the moment (an unmounted disk): its documents stay indexed.
//
// Not locked: used on the indexer thread only.

#include <mxml.h>

#include <string>
#include <vector>

#include "foundation/core/ustring.h"
#include "foundation/platform/filespec.h"
#include "indexer/indexsettings.h"

namespace FileTypeDefinitionXML {
inline constexpr char root[] = "Config";
inline constexpr char definition[] = "WimbrelFileTypeDefinition";
inline constexpr char icon[] = "Icon";
inline constexpr char languages[] = "Languages";
inline constexpr char english[] = "en";
inline constexpr char locations[] = "Locations";
}  // namespace FileTypeDefinitionXML

inline constexpr char kFileTypeDefinitionExtension[] = ".wbdef";

class FileTypeDefinitions {
public:
    // folders: searched in order; systemVersion: the version definitions are
    // checked against; homePath: what a leading "~" of a Path stands for.
    FileTypeDefinitions(std::vector<CFileSpec> folders, OSVersion systemVersion, ustring homePath);

    // The three folders for a program at appPath (its full path).
    static std::vector<CFileSpec> DefaultFolders(const std::string& appPath);
    // The running kernel's version (major.minor.patch of its release).
    static OSVersion RunningSystemVersion();
    // The user's home folder.
    static ustring HomePath();

    // GetSettings: merges the definitions, answers every applicable location
    // (a new IndexSettings element, owned by the caller), then keeps only the
    // enabled definition locations in settings.
    mxml_node_t* GetSettings(IndexSettings& settings) const;

    // Merges every definition folder into settings.
    void UpdateSettingsWBDefs(IndexSettings& settings) const;
    // Merges one folder; a missing folder is skipped.
    void UpdateSettingsWBDefs(IndexSettings& settings, const CFileSpec& folder) const;
    // Merges one definition file; false when it was skipped.
    bool ReadDefinitionFile(IndexSettings& settings, const CFileSpec& file) const;
    // Merges the text of a definition file; false when it is not a definition.
    bool MergeDefinitionText(IndexSettings& settings, const std::string& text) const;
    // Merges one offered location when it applies and no present twin has
    // its Version or a higher one.
    void AddWBDefIfNewAndValid(IndexSettings& settings, IndexedLocation location) const;
    // Drops definition locations outside the system version range, and
    // disabled ones whose folder is gone.
    void RemoveWBDefsForInexistantLocations(IndexSettings& settings) const;

    bool AppliesToSystem(const IndexedLocation& location) const;
    const OSVersion& SystemVersion() const { return mSystemVersion; }

private:
    std::vector<CFileSpec> mFolders;
    OSVersion mSystemVersion;
    ustring mHomePath;
};

// Whether path names an existing folder (links followed).
bool IsExistingFolder(const ustring& path);
