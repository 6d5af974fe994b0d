#pragma once

#include <QHash>
#include <QObject>
#include <QString>

class QNetworkReply;
class QUrl;

namespace velk {

// Qt 6.4 keeps the requests that wait for a new HTTP/2 connection in one list
// by priority, and a request taken out of that list early (aborted or
// deleted) takes every other waiting request of its priority with it: those
// are never sent nor failed and sit until their deadline. So a request of
// ours that may still be in that list is ended only once it has left it (it
// was sent, answered or failed), or once no other request of ours waits for
// a connection to the same host; until then its caller has had its outcome
// and the reply waits here, unread. Nothing else holds such a reply, and it
// goes with the network manager at the latest.
class Http2WaitingReplies : public QObject {
public:
    explicit Http2WaitingReplies(QObject *parent) : QObject(parent) {}

    // Follows a reply that may go out as HTTP/2, from the moment it is made.
    void follow(QNetworkReply *reply, const QUrl &url);
    bool follows(QNetworkReply *reply) const { return m_replies.contains(reply); }

    // The caller is done with the reply: it is aborted and deleted now, or
    // as soon as that can no longer take another request of ours with it.
    void end(QNetworkReply *reply);

private:
    struct Entry {
        QString connection;
        // It may still be in Qt's list of requests waiting for a connection.
        bool waiting = true;
        // Its caller is done with it.
        bool ended = false;
    };

    // Requests to one host and port through the proxy share Qt's
    // connections (and so its lists); those to other hosts never do.
    static QString connectionOf(const QUrl &url);
    void leave(QNetworkReply *reply);
    // Ends the replies whose callers are done, once no request of ours that
    // is still running waits for a connection to the host.
    void dropEndedOf(const QString &connection);
    void drop(QNetworkReply *reply);

    QHash<QNetworkReply *, Entry> m_replies;
};

} // namespace velk
