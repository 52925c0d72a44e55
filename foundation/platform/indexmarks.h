#pragma once
// The mark of an index found damaged: a file beside the index's file set,
// written before the damaged files are removed and kept until the rebuild has
// indexed every location once. Whoever opens the index meanwhile (an indexer,
// a reader of the files) knows that it holds part of its documents only.

#include <functional>
#include <string>

// The marker's name in the index folder.
inline constexpr char kRebuildMarkerName[] = "IndexRebuilding";

// Whether the index folder is marked as being rebuilt.
bool IndexMarkedRebuilding(const std::string& indexFolder);
// Marks the index folder (written and synced); throws when it cannot.
// beforeMark runs once the mark's temporary file is written, before it is
// put in place; what it throws leaves the folder unmarked.
void MarkIndexRebuilding(const std::string& indexFolder, const std::function<void()>& beforeMark = {});
// Takes the mark away; throws when it stays.
void ClearIndexRebuildingMark(const std::string& indexFolder);

// The mark of an index whose indexing stopped for lack of disk space: empty
// (it must be writable on a full disk), kept until an update has ended whole.
// Whoever searches the index meanwhile says that it is incomplete.
inline constexpr char kIncompleteMarkerName[] = "IndexIncomplete";

bool IndexMarkedIncomplete(const std::string& indexFolder);
// Marks the index folder; throws when it cannot.
void MarkIndexIncomplete(const std::string& indexFolder);
// Takes the mark away; throws when it stays.
void ClearIndexIncompleteMark(const std::string& indexFolder);

// Removes what a write of either mark, or of the mark named otherMark, cut
// short by a crash left (its temporary file, never read); for the index's
// one writer, as it opens it.
void RemoveMarkWritesCutShort(const std::string& indexFolder, const std::string& otherMark = {});
