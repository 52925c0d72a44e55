#include "app/shell/sourcename.h"

#include <QCoreApplication>

#include "app/shell/displaynames.h"
#include "app/shell/searchcentercontroller.h"
#include "client/wimbrelsearchadmin.h"
#include "client/searchcenter.h"

QString SourceDisplayName(WBSourceRef source, WBServerRef localStarter)
{
    if (!source)
        return QString();
    WBSourceInfos infos{};
    WBGetSourceInfos(source, &infos);
    if (infos.kind != 1)
        return DisplayNames::LocalizedSourceName(infos.name);
    // The local server keeps its name while it is stopped or launched again.
    WBSearchCenterRef center = SearchCenterController::SearchCenterRef();
    if ((localStarter && infos.server == localStarter) || (center && WBIsLocalStarterSource(center, source)))
        return QCoreApplication::translate("SearchSources", "This computer");
    const QString host = QString::fromUtf8(infos.host ? infos.host : "");
    const QString name = QString::fromUtf8(infos.name ? infos.name : "");
    // The key a nameless server of this host is given names the local one
    // only.
    if (!name.isEmpty() && name != host && name != kLocalStarterNameKey)
        return DisplayNames::LocalizedSourceName(infos.name);
    const int32_t port = WBGetSourcePort(source);
    if (port <= 0 || port == kDefaultStarterPort)
        return host;
    // An IPv6 address is bracketed before its port.
    return (host.contains(':') ? "[" + host + "]" : host) + ":" + QString::number(port);
}
