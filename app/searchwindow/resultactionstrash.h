#pragma once
// The user's trash as desktops on Linux share it (the freedesktop.org trash):
// a trash folder holds "files/" with the trashed items and "info/" with one
// "<name>.trashinfo" per item:
//
//   [Trash Info]
//   Path=<percent-encoded path>
//   DeletionDate=YYYY-MM-DDThh:mm:ss   (local time)
//
// A file on the device of $XDG_DATA_HOME goes to the home trash
// ($XDG_DATA_HOME/Trash, Path absolute). A file elsewhere goes to the trash
// at the top of its mount: "$topdir/.Trash/$uid" when ".Trash" is a real
// folder with the sticky bit, else "$topdir/.Trash-$uid" (Path relative to
// the top). The info file is made first (O_EXCL, which reserves the name),
// then the item is renamed into "files/"; nothing is ever copied, so a
// trash on another device fails instead of moving data slowly.
//
// Main thread or any thread; no state.

#include <QString>

struct TrashResult {
    bool moved = false;
    QString trashedPath;  // the item inside "files/"
    QString infoPath;     // its ".trashinfo"
    QString error;        // why it was not moved
};

// Moves the file or folder at path to the trash.
TrashResult MoveToTrash(const QString& path);

// The trash folder for a mount whose top is topdir (made when missing); empty
// when none can be had.
QString TopdirTrashFolder(const QString& topdir, unsigned uid);

// The home trash ($XDG_DATA_HOME/Trash, else ~/.local/share/Trash).
QString HomeTrashFolder();
