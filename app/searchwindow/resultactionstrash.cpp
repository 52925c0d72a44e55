/*
 * Moves one file or folder into a freedesktop.org style trash by renaming it, so the trash must
 * lie on the item's own device. MoveToTrash takes the home trash when the devices match and
 * otherwise a trash folder at the top of the item's volume. It then reserves a free name by
 * creating the info record, and only after that moves the item. A failure past the reservation
 * removes the record again and reports the system's error text.
 */
#include "app/searchwindow/resultactionstrash.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace {

constexpr mode_t kTrashMode = 0700;
constexpr int kMaxNameTries = 10000;

QByteArray Local(const QString& path)
{
    return QFile::encodeName(path);
}

QString ErrnoText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// A folder of ours: made when missing, refused when a link or not a folder.
bool EnsureFolder(const QString& path)
{
    // lstat does not follow links, so a link to a folder fails the S_ISDIR test; a folder owned by
    // another user is refused too.
    struct stat info {};
    if (lstat(Local(path).constData(), &info) == 0)
        return S_ISDIR(info.st_mode) && info.st_uid == geteuid();
    // mkdir makes one level only, so the parent must exist: callers create the trash folder before
    // "files" and "info".
    return mkdir(Local(path).constData(), kTrashMode) == 0;
}

bool DeviceOf(const QString& path, dev_t* device)
{
    struct stat info {};
    if (stat(Local(path).constData(), &info) != 0)
        return false;
    *device = info.st_dev;
    return true;
}

// The highest folder above path on the same device.
QString MountTop(const QString& folder, dev_t device)
{
    // The folder must be absolute, or the climb would never meet "/". For /media/usb/a/b it stops
    // at /media/usb when /media is on another device; a parent that cannot be read ends it as
    // well.
    QString top = QDir::cleanPath(folder);
    while (top != QLatin1String("/")) {
        const QString up = QFileInfo(top).path();
        dev_t upDevice = 0;
        if (!DeviceOf(up, &upDevice) || upDevice != device)
            break;
        top = up;
    }
    return top;
}

// "notes.txt", "notes.2.txt", "notes.3.txt"...
QString Candidate(const QString& name, int attempt)
{
    if (attempt == 1)
        return name;
    // The number goes before the last dot: "a.tar.gz" becomes "a.tar.2.gz". A name without a dot,
    // or with just a leading one, gets it at the end: ".profile.2".
    const int dot = static_cast<int>(name.lastIndexOf(QLatin1Char('.')));
    if (dot <= 0)
        return name + QStringLiteral(".%1").arg(attempt);
    return name.left(dot) + QStringLiteral(".%1").arg(attempt) + name.mid(dot);
}

bool WriteAll(int descriptor, const QByteArray& bytes)
{
    qsizetype done = 0;
    // write may take only part of the bytes or be interrupted by a signal, so the loop goes on
    // from what was done.
    while (done < bytes.size()) {
        const ssize_t written = write(descriptor, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += written;
    }
    return true;
}

} // namespace

QString HomeTrashFolder()
{
    QString data = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored as if it were unset.
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        data = QDir::homePath() + QStringLiteral("/.local/share");
    return QDir::cleanPath(data) + QStringLiteral("/Trash");
}

QString TopdirTrashFolder(const QString& topdir, unsigned uid)
{
    const QString shared = topdir + QStringLiteral("/.Trash");
    struct stat info {};
    // The shared folder counts only as a real directory with the sticky bit. For uid 1000 the
    // result is .Trash/1000 there, or else .Trash-1000 beside it; empty when neither can be used.
    if (lstat(Local(shared).constData(), &info) == 0 && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX)) {
        const QString mine = shared + QLatin1Char('/') + QString::number(uid);
        if (EnsureFolder(mine))
            return mine;
    }
    const QString own = topdir + QStringLiteral("/.Trash-") + QString::number(uid);
    return EnsureFolder(own) ? own : QString();
}

TrashResult MoveToTrash(const QString& given)
{
    TrashResult result;
    // Links are not resolved, so a link is trashed itself and not its target. cleanPath drops a
    // trailing slash, which would leave fileName() empty.
    const QString path = QDir::cleanPath(QFileInfo(given).absoluteFilePath());
    struct stat item {};
    if (lstat(Local(path).constData(), &item) != 0) {
        result.error = ErrnoText(errno);
        return result;
    }
    const QString folder = QFileInfo(path).path();

    // Home trash when the item shares the device of the data folder.
    QString trash = HomeTrashFolder();
    QString dataFolder = QFileInfo(trash).path();
    dev_t homeDevice = 0;
    bool home = false;
    // The trash may not exist yet, so its parent is created and its device compared instead.
    QDir().mkpath(dataFolder);
    if (DeviceOf(dataFolder, &homeDevice) && homeDevice == item.st_dev)
        home = true;
    QString recordedPath = path;
    if (home) {
        if (!EnsureFolder(trash)) {
            result.error = QStringLiteral("the trash folder %1 cannot be used").arg(trash);
            return result;
        }
    } else {
        const QString top = MountTop(folder, item.st_dev);
        trash = TopdirTrashFolder(top, geteuid());
        if (trash.isEmpty()) {
            result.error = QStringLiteral("no trash folder can be made on the volume of %1").arg(top);
            return result;
        }
        // Volume trashes record the path relative to the top: /media/usb/a/b.txt under /media/usb
        // gives "a/b.txt".
        recordedPath = top == QLatin1String("/") ? path.mid(1) : path.mid(top.size() + 1);
    }
    const QString files = trash + QStringLiteral("/files");
    const QString info = trash + QStringLiteral("/info");
    if (!EnsureFolder(files) || !EnsureFolder(info)) {
        result.error = QStringLiteral("the trash folder %1 cannot be used").arg(trash);
        return result;
    }

    // Percent-encoding keeps a line break in a name from splitting the Path line; slashes stay
    // readable.
    const QByteArray record =
        "[Trash Info]\nPath=" + QUrl::toPercentEncoding(recordedPath, "/") + "\nDeletionDate=" +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")).toLatin1() + "\n";
    const QString name = QFileInfo(path).fileName();
    for (int attempt = 1; attempt <= kMaxNameTries; ++attempt) {
        const QString candidate = Candidate(name, attempt);
        const QString infoPath = info + QLatin1Char('/') + candidate + QStringLiteral(".trashinfo");
        // O_EXCL makes the creation a reservation: of two processes wanting the same name one gets
        // EEXIST and tries the next.
        const int descriptor =
            open(Local(infoPath).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor < 0) {
            if (errno == EEXIST)
                continue;
            result.error = ErrnoText(errno);
            return result;
        }
        const QString target = files + QLatin1Char('/') + candidate;
        struct stat existing {};
        // rename would silently replace a file already there, so the target is looked up first.
        const bool taken = lstat(Local(target).constData(), &existing) == 0;
        // The record is flushed to disk before the item leaves its place.
        const bool written = !taken && WriteAll(descriptor, record) && fsync(descriptor) == 0;
        close(descriptor);
        if (taken) {
            // A stray item without its info: keep our reservation's name free.
            unlink(Local(infoPath).constData());
            continue;
        }
        if (!written) {
            result.error = ErrnoText(errno);
            unlink(Local(infoPath).constData());
            return result;
        }
        if (rename(Local(path).constData(), Local(target).constData()) != 0) {
            // The error text is taken before unlink, which may change errno.
            result.error = ErrnoText(errno);
            unlink(Local(infoPath).constData());
            return result;
        }
        result.moved = true;
        result.trashedPath = target;
        result.infoPath = infoPath;
        return result;
    }
    result.error = QStringLiteral("too many items named %1 in the trash").arg(name);
    return result;
}
