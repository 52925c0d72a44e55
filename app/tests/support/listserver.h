/*
 * Serves one canned body over HTTP on a loopback port the system picks: a test sets mBody, fetches
 * Url() and reads mRequests. Everything is driven by socket signals, so the event loop must run
 * before an answer goes out.
 */
#pragma once
// A small HTTP server on 127.0.0.1 for the version checker's tests.

#include <QByteArray>
#include <QObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

// Answers every request with the body it holds; counts the requests.
class ListServer : public QObject {
public:
    ListServer()
    {
        mServer.listen(QHostAddress::LocalHost, 0);
        connect(&mServer, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* socket = mServer.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] {
                    // Nothing is answered or counted until the blank line that ends the request
                    // headers is seen.
                    if (!socket->readAll().contains("\r\n\r\n"))
                        return;
                    ++mRequests;
                    socket->write("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\nContent-Length: " +
                                  QByteArray::number(mBody.size()) + "\r\n\r\n" + mBody);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QUrl Url() const { return QUrl(QString("http://127.0.0.1:%1/versions.plist").arg(mServer.serverPort())); }
    // A closed server reports port 0, so take Url() before this.
    void Stop() { mServer.close(); }
    QByteArray mBody;
    int mRequests = 0;

private:
    QTcpServer mServer;
};
