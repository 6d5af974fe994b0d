/*
 * Keeps a table of followed replies, each marked as waiting or not and as ended or not. Reply
 * signals clear the waiting mark, the caller's end() sets the other, and both paths lead to
 * dropEndedOf(), which aborts and deletes ended replies of one connection once no unended one
 * there still waits.
 */
#include "Http2WaitingReplies.h"

#include <QList>
#include <QNetworkReply>
#include <QUrl>

namespace velk {

void Http2WaitingReplies::follow(QNetworkReply *reply, const QUrl &url)
{
    m_replies.insert(reply, Entry{connectionOf(url), !reply->isFinished()});
    auto left = [this, reply] { leave(reply); };
    connect(reply, &QNetworkReply::requestSent, this, left);
    connect(reply, &QNetworkReply::metaDataChanged, this, left);
    connect(reply, &QNetworkReply::readyRead, this, left);
    connect(reply, &QNetworkReply::finished, this, left);
    // A redirect Qt follows waits again, for the new host's connection.
    connect(reply, &QNetworkReply::redirected, this, [this, reply](const QUrl &to) {
        const auto it = m_replies.find(reply);
        if (it != m_replies.end() && !it->ended) {
            it->connection = connectionOf(to);
            it->waiting = true;
        }
    });
    connect(reply, &QObject::destroyed, this, [this, reply] { m_replies.remove(reply); });
}

void Http2WaitingReplies::end(QNetworkReply *reply)
{
    // A reply that was never followed, or is already dropped, is left untouched.
    const auto it = m_replies.find(reply);
    if (it == m_replies.end())
        return;
    it->ended = true;
    if (!it->waiting) {
        drop(reply);
        return;
    }
    // With A and B waiting on one host, end(A) keeps A; B's requestSent later drops it.
    const QString connection = it->connection;
    dropEndedOf(connection);
}

QString Http2WaitingReplies::connectionOf(const QUrl &url)
{
    const bool secure = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    return url.host().toLower() + QLatin1Char(':') + QString::number(url.port(secure ? 443 : 80));
}

void Http2WaitingReplies::leave(QNetworkReply *reply)
{
    const auto it = m_replies.find(reply);
    if (it == m_replies.end() || !it->waiting)
        return;
    it->waiting = false;
    // Copied because drop() removes the entry that holds it.
    const QString connection = it->connection;
    if (it->ended)
        drop(reply);
    dropEndedOf(connection);
}

void Http2WaitingReplies::dropEndedOf(const QString &connection)
{
    // Collected first, since drop() changes the table being walked.
    QList<QNetworkReply *> ended;
    for (auto it = m_replies.cbegin(); it != m_replies.cend(); ++it) {
        if (it->connection != connection)
            continue;
        if (it->waiting && !it->ended)
            return;
        if (it->ended)
            ended.append(it.key());
    }
    for (QNetworkReply *reply : std::as_const(ended))
        drop(reply);
}

void Http2WaitingReplies::drop(QNetworkReply *reply)
{
    // Forgotten and disconnected before abort(), whose finished signal would otherwise re-enter
    // leave().
    m_replies.remove(reply);
    reply->disconnect(this);
    if (reply->isRunning())
        reply->abort();
    // Deferred, as this may run inside one of the reply's own signals.
    reply->deleteLater();
}

} // namespace velk
