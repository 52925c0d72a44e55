/*
 * Answers questions about the machine and does small desktop jobs through Qt, D-Bus and Linux
 * system files. The version getters share one cache filled from /etc/os-release, with parsing and
 * packing kept in a function of its own. Processor counts come from sysconf and sysfs, and the
 * logical count stands in when the topology cannot be read. Revealing a file falls back to opening
 * its folder, and a failed opening ends in a modal alert, so both calls can block on a message
 * box. The alert turns a code into a button position before it runs and the clicked button into a
 * return code afterwards.
 */
#include "app/shell/systemutils.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QImageReader>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <unistd.h>

#include <fstream>
#include <set>
#include <utility>

#include "app/shell/modalscope.h"
#include "foundation/platform/filespec.h"
#include "foundation/platform/folder.h"

namespace {

struct VersionCache {
    int64_t combined = 0;
    int major = 0, minor = 0, bugFix = 0;
};

// Fills the cache on first use. A combined value of 0 doubles as "not read yet", so when no usable
// VERSION_ID is found, every later query reads the file again.
VersionCache& Version()
{
    static VersionCache cache;
    if (cache.combined == 0) {
        std::ifstream release("/etc/os-release");
        std::string line;
        while (std::getline(release, line)) {
            if (line.rfind("VERSION_ID=", 0) != 0)
                continue;
            std::string value = line.substr(11);
            // os-release values may be quoted: "22.04" with its quotes becomes 22.04. The size
            // test comes first because front and back need a non-empty string, and a lone quote
            // must not count as a pair.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            cache.combined = PackSystemVersion(value, &cache.major, &cache.minor, &cache.bugFix);
        }
    }
    return cache;
}

// One hexadecimal digit per decimal digit: 12 -> 0x12.
int64_t DecimalDigitsAsHex(int value)
{
    int64_t packed = 0;
    int shift = 0;
    // The body runs at least once, so 0 still yields one digit. For 12 it places 2 at bit 0, then
    // 1 at bit 4. The shift limit stops after eight digits; PackSystemVersion passes four at most.
    do {
        packed |= static_cast<int64_t>(value % 10) << shift;
        shift += 4;
        value /= 10;
    } while (value > 0 && shift < 32);
    return packed;
}

// The number of distinct (package, core) pairs of the listed processors.
int CountPhysicalCores(bool onlineOnly)
{
    // Core numbers can repeat from one package to the next, so the package is part of the key. Two
    // hardware threads that both report package 0, core 3 leave a single entry.
    std::set<std::pair<std::string, std::string>> cores;
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    for (long cpu = 0; cpu < configured; ++cpu) {
        const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu);
        // Processor 0 is counted without asking, since it often has no online file. For the others
        // a missing or unreadable file leaves the value at 1, which also counts them as online.
        if (onlineOnly && cpu > 0) {
            std::ifstream online(base + "/online");
            int on = 1;
            if (online >> on && on == 0)
                continue;
        }
        std::ifstream package(base + "/topology/physical_package_id");
        std::ifstream core(base + "/topology/core_id");
        std::string packageID, coreID;
        // One unreadable entry voids the whole count instead of giving a number that is too low.
        // The caller takes 0 as a signal to use the logical count.
        if (!(package >> packageID) || !(core >> coreID))
            return 0;
        cores.insert({packageID, coreID});
    }
    return static_cast<int>(cores.size());
}

}  // namespace

int GetCurrentControlTint()
{
    return 1;
}

// Reads up to three dot-separated numbers from the left and stops at the first thing that does not
// fit, keeping what it has: "12.x" gives 12, 0, 0, and an empty text gives three zeros. Null
// outputs are skipped.
int64_t PackSystemVersion(const std::string& versionID, int* major, int* minor, int* bugFix)
{
    int parts[3] = {0, 0, 0};
    size_t at = 0;
    for (int i = 0; i < 3 && at < versionID.size(); ++i) {
        size_t end = at;
        while (end < versionID.size() && versionID[end] >= '0' && versionID[end] <= '9')
            ++end;
        // A part with no digits or more than four ends the parsing. This also keeps std::stoi from
        // throwing, as it never gets an empty or an overlong number.
        if (end == at || end - at > 4)
            break;
        parts[i] = std::stoi(versionID.substr(at, end - at));
        if (end >= versionID.size() || versionID[end] != '.')
            break;
        at = end + 1;
    }
    if (major)
        *major = parts[0];
    if (minor)
        *minor = parts[1];
    if (bugFix)
        *bugFix = parts[2];
    if (parts[0] == 0 && parts[1] == 0 && parts[2] == 0)
        return 0;
    // The fix takes the lowest hexadecimal digit, the minor the next, and the major starts at bit
    // 8. For "22.04" the parts are 22, 4 and 0: 0x2200 | 0x40 | 0 is 0x2240.
    return DecimalDigitsAsHex(parts[0]) << 8 | (parts[1] & 0xF) << 4 | (parts[2] & 0xF);
}

int64_t GetSystemVersion()
{
    return Version().combined;
}

int GetSystemVersionMajor()
{
    return Version().major;
}

int GetSystemVersionMinor()
{
    return Version().minor;
}

int GetSystemVersionBugFix()
{
    return Version().bugFix;
}

bool SystemVersion10_5()
{
    return true;
}

bool SystemVersion10_6()
{
    return true;
}

bool SystemVersion10_7()
{
    return true;
}

void SystemCountCPUCores(int32_t* maxPhysical, int32_t* maxLogical, int32_t* availablePhysical,
                         int32_t* availableLogical)
{
    // The fallback of 1 is written before anything can fail, so the early return below still
    // leaves each given output set.
    for (int32_t* out : {maxPhysical, maxLogical, availablePhysical, availableLogical})
        if (out)
            *out = 1;
    const long configured = sysconf(_SC_NPROCESSORS_CONF);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (configured <= 0 || online <= 0)
        return;
    int physical = CountPhysicalCores(false);
    int physicalOnline = CountPhysicalCores(true);
    // Without topology data each logical processor is taken as a core of its own. The two counts
    // fall back separately, because the online one may be readable when the full one is not.
    if (physical <= 0)
        physical = static_cast<int>(configured);
    if (physicalOnline <= 0)
        physicalOnline = static_cast<int>(online);
    if (maxPhysical)
        *maxPhysical = physical;
    if (maxLogical)
        *maxLogical = static_cast<int32_t>(configured);
    if (availablePhysical)
        *availablePhysical = physicalOnline;
    if (availableLogical)
        *availableLogical = static_cast<int32_t>(online);
}

void RevealInFinder(const QString& path)
{
    if (path.isEmpty())
        return;
    static const char kFileManagerService[] = "org.freedesktop.FileManager1";
    QDBusConnection bus = QDBusConnection::sessionBus();
    // This sees a file manager service that is already running; otherwise the folder is opened
    // instead. interface() is tested because it can be null without a usable connection.
    if (bus.isConnected() && bus.interface() && bus.interface()->isServiceRegistered(kFileManagerService)) {
        QDBusMessage call = QDBusMessage::createMethodCall(kFileManagerService, "/org/freedesktop/FileManager1",
                                                           kFileManagerService, "ShowItems");
        call << QStringList{QUrl::fromLocalFile(path).toString()} << QString();
        // send only queues the message and does not wait for a reply, so true means it was handed
        // to the bus, not that a window appeared.
        if (bus.send(call))
            return;
    }
    OpenWithDefaultApplication(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
}

bool OpenWithDefaultApplication(const QUrl& url)
{
    if (QDesktopServices::openUrl(url))
        return true;
    // The alert shows the bare file name for local files. A path ending in a slash has no file
    // name, and then the full address is shown in its place.
    const QString name = url.isLocalFile() ? QFileInfo(url.toLocalFile()).fileName() : url.toDisplayString();
    RunAlertPanelWithStyleAndDefaultButton(
        kAlertWarning,
        QCoreApplication::translate("SystemUtils", "“%1” could not be opened").arg(name.isEmpty() ? url.toDisplayString() : name),
        QCoreApplication::translate("SystemUtils",
                                    "No application is set up to open it on this desktop. Install a launcher "
                                    "(xdg-open, in the xdg-utils package) or choose a default application for "
                                    "this kind of item."),
        QCoreApplication::translate("SystemUtils", "OK"), QString(), QString(), 1);
    return false;
}

QString FindFolder(int container, bool create)
{
    try {
        CFileSpec folder(static_cast<CBasicFileSpec::StdContainerEnum>(container));
        // Existence is tested again after creation, so a Create that fails without throwing also
        // ends in the empty result. Exceptions from the foundation classes are turned into the
        // same result and do not reach the caller.
        if (create && !folder.Exist()) {
            CFolder(folder).Create();
        }
        if (!folder.Exist())
            return QString();
        return QString::fromStdString(folder.FullPath8bit());
    } catch (...) {
        return QString();
    }
}

// The codes are not the alert's return codes: -1 picks the second button here, while a click on
// the alternate button returns 0. Positions count the buttons present, so with an empty alternate
// title the other button is second.
int AlertDefaultButtonIndex(int buttonCount, int defaultButtonCode)
{
    switch (defaultButtonCode) {
    case 1:
        return 0;
    case -1:
        return buttonCount >= 2 ? 1 : -1;
    case 0:
        return buttonCount >= 3 ? 2 : buttonCount == 2 ? 1 : -1;
    default:
        return -1;
    }
}

int RunAlertPanelWithStyleAndDefaultButton(int style, const QString& title, const QString& message,
                                           const QString& defaultTitle, const QString& alternateTitle,
                                           const QString& otherTitle, int defaultButtonCode)
{
    QMessageBox box(style == kAlertCritical        ? QMessageBox::Critical
                    : style == kAlertInformational ? QMessageBox::Information
                                                   : QMessageBox::Warning,
                    QString(), title, QMessageBox::NoButton);
    box.setInformativeText(message);
    // Plain text keeps a title that contains markup characters, such as a file name with angle
    // brackets, from being drawn as rich text.
    box.setTextFormat(Qt::PlainText);
    // The button order of the alert: default, alternate, other.
    std::vector<std::pair<QPushButton*, int>> buttons;
    buttons.push_back({box.addButton(defaultTitle.isEmpty() ? QMessageBox::tr("OK") : defaultTitle,
                                     QMessageBox::AcceptRole),
                       kAlertDefaultReturn});
    if (!alternateTitle.isEmpty())
        buttons.push_back({box.addButton(alternateTitle, QMessageBox::RejectRole), kAlertAlternateReturn});
    if (!otherTitle.isEmpty())
        buttons.push_back({box.addButton(otherTitle, QMessageBox::ActionRole), kAlertOtherReturn});
    // The index is checked against the number of buttons added, so a result of 0 or more is a
    // valid position in the vector.
    const int index = AlertDefaultButtonIndex(static_cast<int>(buttons.size()), defaultButtonCode);
    if (index >= 0)
        box.setDefaultButton(buttons[index].first);
    {
        ModalScope modal;
        box.exec();
    }
    for (const auto& [button, code] : buttons)
        if (box.clickedButton() == button)
            return code;
    // Closed without a button (Escape with no cancel button): the alternate
    // when there is one, else the default.
    return buttons.size() > 1 ? kAlertAlternateReturn : kAlertDefaultReturn;
}

int RunCriticalAlertPanel(const QString& title, const QString& message, const QString& defaultTitle,
                          const QString& alternateTitle, const QString& otherTitle, int defaultButtonCode)
{
    return RunAlertPanelWithStyleAndDefaultButton(kAlertCritical, title, message, defaultTitle, alternateTitle,
                                                  otherTitle, defaultButtonCode);
}

QImage ImageWithPreviewOfFileAtPath(const QString& path, QSize size, bool asIcon)
{
    // The icon mode only frames a thumbnail; images are drawn as they are.
    Q_UNUSED(asIcon);
    if (path.isEmpty() || !size.isValid())
        return QImage();
    QImageReader reader(path);
    // canRead can succeed on a damaged file whose decoding then fails, so the decoded image is
    // tested too and the type's icon is the fallback. Scaling keeps the proportions: a 400 by 200
    // image asked for at 100 by 100 comes back as 100 by 50.
    if (reader.canRead()) {
        QImage image = reader.read();
        if (!image.isNull())
            return image.scaled(size, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    }
    QFileIconProvider icons;
    const QIcon icon = icons.icon(QFileInfo(path));
    if (icon.isNull())
        return QImage();
    return icon.pixmap(size).toImage();
}
