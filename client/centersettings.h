#pragma once
// The search center's settings file: one XML document ("Preferences") that
// holds what a client remembers between runs: history, templates and
// bookmarks, the history settings, the local login key, the starters the
// user added, remembered logins, the indexes the user quit and the order of
// the result categories.
//
// Safety of the file:
// - it is written whole to a temporary file beside it (mode 0600) and
//   renamed into place; a failed write is reported and leaves the old file;
// - other clients of the user (a second Seeker, teller) write it too: a
//   write takes the file as it is then, under the lock of its folder, and
//   puts in only what this client added, removed or changed since it last
//   read or wrote it (entries of the lists; other values whole). A client
//   finding no local login key takes the one another made meanwhile;
// - a file that does not parse is kept aside ("<name>.damaged"), reported,
//   and a fresh one written; it is never silently replaced;
// - no password is written to the file: a remembered one goes to the
//   system password store, and without a store it is not remembered. One
//   that an earlier version enciphered in the file under the pass phrase
//   setting "SettingsPassPhrase" (domain com.velmor.Wimbrel, by default the
//   library's built-in phrase) is still read, moved to a store that
//   answers, and dropped from the file.
//
// Client thread only.

#include <mxml.h>

#include <string>
#include <vector>

class SearchCenter;
class WBBookmark;

// The built-in pass phrase of passwords in files of earlier versions.
inline constexpr char kDefaultSettingsPassPhrase[] = "Ldzgmnp Wearde p1Hl^xj 367";
// The preference that replaces it.
inline constexpr char kSettingsPassPhraseKey[] = "SettingsPassPhrase";

struct CenterSettings {
    std::string path;
    std::vector<std::string> rootCategoriesOrder;
    // When this client last read or wrote the file: its settings as it
    // formatted them (its changes since are what a write puts into the
    // file), and the file's text as read then (after a write, the first).
    std::string lastText;
    std::string lastFileText;
};

// Reads the file at path into the center (see wimbrelsearchadmin.h).
// keyCreated: no local login key was found and a new one was made and saved.
// False when the file existed but could not be read or parsed (kept aside).
bool ReadSearchCenterSettings(SearchCenter* center, const std::string& path, bool* keyCreated);
// Writes this client's changes into the file (see above); false (with a
// line on the standard error stream) when it could not be written or no
// path was recorded.
bool WriteSearchCenterSettings(SearchCenter* center);
// The text of the center's settings, as this client alone would write it.
std::string SearchCenterSettingsText(SearchCenter* center);
// The pass phrase of remembered passwords (the setting or its default).
std::string SettingsPassPhrase();
// One bookmark as an "item" element under parent, its sub-bookmarks within.
void WriteBookmarkItem(mxml_node_t* parent, const WBBookmark& bookmark);
// A bookmark read from an "item" element (owned by the caller).
WBBookmark* ReadBookmarkItem(mxml_node_t* item);
