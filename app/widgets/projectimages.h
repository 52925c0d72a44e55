#pragma once
// The application's own images, drawn in code at the sizes asked for:
// the program icon ("Wimbrel"), a server's machine ("Machine"), an index
// ("Index"), the status lights ("status-available", "status-idle",
// "status-away", "status-nostatus"), indexing under way ("indexing1") and
// a shared index ("ActivitySharing"). An unknown or empty name gives a
// null icon. Main thread only (QPixmap).

#include <QIcon>
#include <QString>

QIcon ProjectImage(const QString& name);

// The icon drawn at exactly that size (a smaller image scaled up), so that
// icons of mixed sources line up in a toolbar.
QIcon IconAtSize(const QIcon& icon, QSize size);
