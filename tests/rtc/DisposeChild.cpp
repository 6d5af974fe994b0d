// Starts a room connect to a server that never answers, keeps one room alive
// past the end of main (like a parked room), and quits while the connect is
// still in flight. The core is disposed as the application ends; the process
// must exit with 0.
#include "CoreRoom.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

std::unique_ptr<velk::rtc::CoreRoom> parked;

QCoro::Task<void> connectQuietly(velk::rtc::Room *room, QString url)
{
    try {
        co_await room->connect(url, "token", velk::rtc::ConnectOptions{});
    } catch (const std::exception &e) {
        std::fprintf(stderr, "connect ended: %s\n", e.what());
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 2;
    QList<QTcpSocket *> clients;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection())
            clients.append(socket);
    });
    parked = std::make_unique<velk::rtc::CoreRoom>();
    connectQuietly(parked.get(), QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort()));
    QTimer::singleShot(700, &app, &QCoreApplication::quit);
    return app.exec();
}
