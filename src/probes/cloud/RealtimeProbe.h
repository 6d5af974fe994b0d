#pragma once

#include "common/ProbeResult.h"
#include "common/WebSocketSession.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace velk {

// One text-only conversation with the Realtime interface, apart from its
// socket: it reads each server event, says which client events go out next,
// keeps the log lines and judges the end. The session update goes out after
// the first session event, the user message and the response request after
// the second; a response event is a reply, an "error" event ends the talk.
class RealtimeConversation {
public:
    struct Step {
        // Client events to send now, in order.
        QList<QJsonObject> send;
        // The conversation is over: no further message is read.
        bool stop = false;
    };

    // A server message: events that are not JSON objects with a text
    // "type" are dropped without a log line.
    Step onMessage(const WebSocketMessage &message);
    // A client event went out.
    void sent(const QJsonObject &event);
    // A receive failed or timed out; the conversation is over.
    void receiveFailed(const QString &description);

    ProbeResult result() const;

    static QJsonObject sessionUpdate();
    static QJsonObject userMessage();
    static QJsonObject responseRequest();

private:
    Step onEvent(const QString &type, const QJsonObject &event, const QString &text);

    QStringList m_log;
    bool m_sessionUpdated = false;
    bool m_requestSent = false;
    bool m_replied = false;
    std::optional<QString> m_failure;
};

} // namespace velk
