#pragma once
// What an index folder holds: the index's settings ("Config"), the engine's
// files ("Index.*", the marks of indexmarks.h), the package folder
// ("Contents"), the logs of the indexer and crawler ("Wimbrel*") and
// wimbrelquery's run files ("wimbrelquery.*"). A folder named for a new index
// holds nothing else: a folder of documents is never made an index.

#include <string>

// The index's settings file: a folder holding it holds an index.
inline constexpr char kIndexConfigFileName[] = "Config";
// The first part of the names of the engine's files.
inline constexpr char kIndexFileBaseName[] = "Index";
// The package folder inside the index folder.
inline constexpr char kIndexPackageFolderName[] = "Contents";

// Whether an entry of that name is one an index, or a first run that failed
// before its index was made, leaves in the index folder.
bool IsIndexFolderEntry(const std::string& name);

// The name of an entry of the folder (a full path) that no index left
// there, when the folder exists and holds no index; empty when it holds an
// index, only what an index leaves, or is no folder that can be listed.
std::string DocumentInIndexFolder(const std::string& folder);
