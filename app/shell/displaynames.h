#pragma once
// Display names of found documents and sources, and the conversion of paths
// from Windows servers. Main thread only (the extension cache is not locked).

#include <QHash>
#include <QString>

class DisplayNames {
public:
    DisplayNames();

    // A path from a Windows server in Unix form: "C:\Docs\a.txt" becomes
    // "/C:/Docs/a.txt"; an empty path or one starting with "/" is unchanged.
    static QString ConvertPathToPosix(const QString& path);
    // Whether documents with this extension are shown by their file name
    // (false for contacts, mail messages and calendar events); cached.
    bool ShowFilenameForExtension(const QString& extension);
    // The text shown for a result; the path's extension into *extension.
    QString DisplayNameForPath(const char* path, const char* title, const char* displayName, const char* author,
                               QString* extension = nullptr);
    // A source name or name key in the table "SearchSources".
    static QString LocalizedSourceName(const char* name);

private:
    QHash<QString, bool> mShowFilenameForExtension;
};
