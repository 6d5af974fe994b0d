/*
 * Gives tests their event-loop waits, a record of Qt messages and a reader for JSON-line files.
 * The waits handle events on the calling thread, so timers and sockets there keep working. Message
 * capture uses process-wide state under a mutex, because Qt's handler is a plain function that may
 * be called from several threads.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QMutexLocker>
#include <QThread>

#include <utility>

namespace velk::test {

bool spinUntil(const std::function<bool()> &predicate, std::chrono::milliseconds limit)
{
    QDeadlineTimer deadline(limit);
    // The predicate is tested before the deadline, so a condition that already holds succeeds even
    // with a limit of zero.
    while (!predicate()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
    return true;
}

void spinFor(std::chrono::milliseconds duration)
{
    QDeadlineTimer deadline(duration);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::usleep(200);
    }
}

namespace {

QMutex captureMutex;
QStringList *capturedMessages = nullptr;
QtMessageHandler previousHandler = nullptr;

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        // The inner block frees the mutex before the message goes on to the earlier handler.
        QMutexLocker lock(&captureMutex);
        if (capturedMessages)
            capturedMessages->append(message);
    }
    if (previousHandler)
        previousHandler(type, context, message);
}

} // namespace

MessageCapture::MessageCapture()
{
    QMutexLocker lock(&captureMutex);
    // The list and the earlier handler are single globals, so only one capture may live at a time.
    capturedMessages = new QStringList;
    previousHandler = qInstallMessageHandler(captureMessage);
}

MessageCapture::~MessageCapture()
{
    // The handler goes back first; a message still on its way in another thread then finds either
    // the list or null, under the lock.
    qInstallMessageHandler(previousHandler);
    QMutexLocker lock(&captureMutex);
    delete std::exchange(capturedMessages, nullptr);
}

QStringList MessageCapture::messages() const
{
    QMutexLocker lock(&captureMutex);
    return capturedMessages ? *capturedMessages : QStringList();
}

QList<QJsonObject> jsonLines(const QString &path)
{
    QList<QJsonObject> entries;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    for (const QByteArray &line : file.readAll().split('\n')) {
        // The empty piece after a final newline is not an object, so it is skipped like a broken
        // line.
        const QJsonDocument document = QJsonDocument::fromJson(line);
        if (document.isObject())
            entries.append(document.object());
    }
    return entries;
}

QString testHome()
{
    return qEnvironmentVariable("HOME");
}

} // namespace velk::test
