// Keeps one room alive past the end of main (like a parked room) and quits
// the application; the core is disposed as the application ends and the
// process must exit with 0.
//   rtc_dispose_child                 connects to a server that never answers
//                                     and quits with the connect in flight
//   rtc_dispose_child URL TOKEN       joins that room (microphone on) and
//                                     quits while connected
#include "CoreRoom.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <memory>

namespace {

std::unique_ptr<velk::rtc::CoreRoom> parked;

QCoro::Task<void> connectQuietly(velk::rtc::Room *room, QString url, QString token, bool quitWhenJoined)
{
    velk::rtc::ConnectOptions options;
    options.microphoneEnabled = quitWhenJoined;
    options.autoSubscribe = quitWhenJoined;
    try {
        co_await room->connect(url, token, options);
        std::printf("joined\n");
        std::fflush(stdout);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "connect ended: %s\n", e.what());
    }
    if (quitWhenJoined)
        QTimer::singleShot(500, QCoreApplication::instance(), &QCoreApplication::quit);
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
    const QStringList args = app.arguments();
    if (args.size() == 3) {
        connectQuietly(parked.get(), args.at(1), args.at(2), true);
        QTimer::singleShot(20000, &app, &QCoreApplication::quit);
    } else {
        connectQuietly(parked.get(), QStringLiteral("ws://127.0.0.1:%1").arg(server.serverPort()), "token", false);
        QTimer::singleShot(700, &app, &QCoreApplication::quit);
    }
    return app.exec();
}
