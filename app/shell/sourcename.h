#pragma once
// The name a source is listed by: an index by its name; the local server
// (localStarter, or the center's own local server in any state) as "This
// computer"; another server by the name it
// announces, or else by its host and, when not the default, its port
// ("host:port"), so that two servers of one host differ.

#include <QString>

#include "client/wimbrelsearch.h"

QString SourceDisplayName(WBSourceRef source, WBServerRef localStarter);
