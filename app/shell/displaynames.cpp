/*
 * Works out the text shown for a found document or a source. DisplayNameForPath brings the path
 * into Unix form, takes its extension, and lets ShowFilenameForExtension choose between file name
 * and title; a display name that came with the document overrides both. The choice is made once
 * per extension and then read from the cache. Source names use no state: a key is exchanged for
 * its English text, which is then translated.
 */
#include "app/shell/displaynames.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMimeDatabase>

#include <cstring>

namespace {

// Types whose documents show their title, not their file name.
const char* const kTitledTypes[] = {"text/vcard", "message/rfc822", "text/calendar"};

// English texts of the source name keys.
struct NameKey {
    const char* key;
    const char* text;
};
const NameKey kSourceNameKeys[] = {
    {"!WBCategorySearchSource!IndexedFiles!", "Indexed Files"},
    {"!WBCategorySearchSource!Local!", "This Computer"},
};

QString FileManagerDisplayName(const QString& path)
{
    // Works on the text of the path alone, so the file need not exist on this machine.
    return QFileInfo(path).fileName();
}

}  // namespace

DisplayNames::DisplayNames()
{
    // Entered in advance, so this extension, in exactly this case, does not go through the MIME
    // lookup.
    mShowFilenameForExtension.insert("TNMessageMD", false);
}

QString DisplayNames::ConvertPathToPosix(const QString& path)
{
    if (path.isEmpty() || path.startsWith('/'))
        return path;
    // The loop starts after the added slash and swaps both kinds, so a "/" inside a name does not
    // become a separator: "C:\a/b" turns into "/C:/a\b".
    QString converted = "/" + path;
    for (qsizetype i = 1; i < converted.size(); ++i) {
        if (converted[i] == '\\')
            converted[i] = '/';
        else if (converted[i] == '/')
            converted[i] = '\\';
    }
    return converted;
}

bool DisplayNames::ShowFilenameForExtension(const QString& extension)
{
    const auto cached = mShowFilenameForExtension.constFind(extension);
    if (cached != mShowFilenameForExtension.constEnd())
        return cached.value();
    // No extension, or one the MIME database does not know, means the file name.
    bool show = true;
    if (!extension.isEmpty()) {
        // An extension can belong to several types; one titled type among them, or among their
        // parents, is enough.
        const QList<QMimeType> types = QMimeDatabase().mimeTypesForFileName("x." + extension);
        for (const QMimeType& type : types)
            for (const char* titled : kTitledTypes)
                if (type.inherits(titled))
                    show = false;
    }
    mShowFilenameForExtension.insert(extension, show);
    return show;
}

QString DisplayNames::DisplayNameForPath(const char* path, const char* title, const char* displayName,
                                         const char* author, QString* extension)
{
    const QString posix = ConvertPathToPosix(QString::fromUtf8(path ? path : ""));
    const QString suffix = QFileInfo(posix).suffix();
    QString name;
    if (ShowFilenameForExtension(suffix)) {
        name = FileManagerDisplayName(posix);
    } else {
        const QString titleText = QString::fromUtf8(title ? title : "");
        const QString authorText = QString::fromUtf8(author ? author : "");
        // Title "Notes" and author "Smith" give "Notes · Smith"; one alone stands by itself, and
        // with neither the file name is used.
        if (!titleText.isEmpty())
            name = authorText.isEmpty() ? titleText : titleText + " " + QChar(0x00B7) + " " + authorText;
        else
            name = authorText;
        if (name.isEmpty())
            name = FileManagerDisplayName(posix);
    }
    if (displayName && *displayName)
        name = QString::fromUtf8(displayName);
    // The part after the last dot, without the dot: "a.tar.gz" gives "gz".
    if (extension)
        *extension = suffix;
    return name;
}

QString DisplayNames::LocalizedSourceName(const char* name)
{
    if (!name)
        return QString();
    for (const NameKey& entry : kSourceNameKeys)
        if (std::strcmp(entry.key, name) == 0)
            return QCoreApplication::translate("SearchSources", entry.text);
    // A name that is no key serves as its own source text and comes back unchanged when it has no
    // translation.
    return QCoreApplication::translate("SearchSources", name);
}
