#pragma once
// System utilities of the application: system version and processor
// counts, revealing a file in the file manager, standard folders, modal
// alerts with a chosen default button and file thumbnails. Main thread only,
// apart from the version and processor queries.

#include <QImage>
#include <QSize>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <string>

// Appearance tint: always blue (1) on Linux.
int GetCurrentControlTint();

// The system version with one hexadecimal digit per decimal digit of its
// parts (12.4.0 is 0x1240), from /etc/os-release VERSION_ID; 0 when unknown.
int64_t GetSystemVersion();
int GetSystemVersionMajor();
int GetSystemVersionMinor();
int GetSystemVersionBugFix();
// Packs "major.minor.fix" the same way (for tests and the version cache).
int64_t PackSystemVersion(const std::string& versionID, int* major, int* minor, int* bugFix);
// Every version predicate holds on Linux.
bool SystemVersion10_5();
bool SystemVersion10_6();
bool SystemVersion10_7();

// Maximum physical, maximum logical, available physical and available
// logical processors; 1 in each given output when the system does not say.
void SystemCountCPUCores(int32_t* maxPhysical, int32_t* maxLogical, int32_t* availablePhysical,
                         int32_t* availableLogical);

// Shows the file selected in the file manager (FileManager1 on the session
// bus), else opens its folder. An empty path does nothing.
void RevealInFinder(const QString& path);

// Opens a file or address with the desktop's default application; when no
// launcher can open it, an alert tells the user. False when it failed.
bool OpenWithDefaultApplication(const QUrl& url);

// A standard folder (foundation container: kStdPreferences, kStdLibrary...),
// created when asked and missing; empty when it cannot be had.
QString FindFolder(int container, bool create);

// Alert styles.
enum AlertStyle { kAlertWarning = 0, kAlertInformational = 1, kAlertCritical = 2 };
// Alert return codes: the default (first) button 1, the alternate 0, the
// other -1.
enum { kAlertDefaultReturn = 1, kAlertAlternateReturn = 0, kAlertOtherReturn = -1 };

// A modal alert: the title as its text, the message as informative text;
// an empty alternate or other title means no such button. The code picks
// the default button: 1 the first, -1 the second, 0 the third when there
// are three and the second otherwise; anything else leaves Qt's choice.
int RunAlertPanelWithStyleAndDefaultButton(int style, const QString& title, const QString& message,
                                           const QString& defaultTitle, const QString& alternateTitle,
                                           const QString& otherTitle, int defaultButtonCode);
int RunCriticalAlertPanel(const QString& title, const QString& message, const QString& defaultTitle,
                          const QString& alternateTitle, const QString& otherTitle, int defaultButtonCode);
// Index (0 first, 1 second, 2 third) of the button the code makes the
// default, -1 for Qt's own choice.
int AlertDefaultButtonIndex(int buttonCount, int defaultButtonCode);

// A thumbnail of the file at the size: the image itself when Qt reads it,
// else the type's icon; a null image without a path.
QImage ImageWithPreviewOfFileAtPath(const QString& path, QSize size, bool asIcon);
