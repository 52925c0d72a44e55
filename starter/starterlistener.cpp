#include "starter/starterlistener.h"

#include "foundation/log/logfile.h"
#include "starter/starter.h"
#include "starter/starterprotocol.h"
#include "starter/starterserver.h"

StarterListener::StarterListener(StarterListener** externalRef, CMutex* ownerMutex, Starter* starter,
                                 unsigned short firstPort, unsigned short lastPort, bool acceptRemoteConnections)
    : ConnectionListener(reinterpret_cast<ConnectionListener**>(externalRef), ownerMutex, &starter->ExceptionPipe(),
                         firstPort, lastPort, acceptRemoteConnections, false, StarterProtocol::greating,
                         StarterProtocol::greatingAnswer, StarterProtocol::currentMajorVersion,
                         StarterProtocol::currentMinorVersion),
      mStarter(starter)
{
}

bool StarterListener::Handshake(CSSLConnection*) { return true; }

CThread* StarterListener::ProcessConnection(std::vector<CThread*>* threadList, CMutex* threadListMutex,
                                            CSSLConnection* connection)
{
    bool room = true;
    size_t open = 0;
    {
        CMutexLocker lock(*threadListMutex);
        open = 0;
        for (CThread* thread : *threadList)
            if (!static_cast<StarterServer*>(thread)->Closing())
                ++open;
        if (open >= static_cast<size_t>(mStarter->MaxConnections())) {
            // The list is in connection order: the first one found is the oldest.
            room = false;
            for (CThread* thread : *threadList) {
                StarterServer* server = static_cast<StarterServer*>(thread);
                if (!server->Closing() && !server->LoggedIn()) {
                    server->Close();
                    room = true;
                    break;
                }
            }
        }
    }
    if (!room) {
        if (CLogFile* log = mStarter->Log())
            log->TimedLog("### %d client connections open; connection refused ###\n", static_cast<int>(open));
        try {
            connection->Disconnect();
        } catch (...) {
        }
        delete connection;
        return nullptr;
    }
    return new StarterServer(threadList, threadListMutex, mStarter, connection);
}
