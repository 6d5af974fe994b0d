#pragma once

#include "common/Http.h"

#include <QJsonObject>
#include <QString>

#include <chrono>
#include <optional>

namespace velk {

// GET /voice/ready on the gateway at `baseURL` (no trailing slash).
HttpRequest voiceReadyRequest(const QString &baseURL, std::chrono::milliseconds timeout);

// The members of a GET /voice/ready reply object, as they were sent. A flag
// is set only when its member holds a JSON boolean; "detail" and
// "livekit_url" only when they hold strings. What an absent or mistyped
// member means is the reader's rule.
struct VoiceReadyReply {
    // The spellings a reader accepts. "ready", "gateway", "detail" and
    // "livekit_url" have one spelling; with SnakeThenCamelCase each of
    // "livekit_configured", "livekit_reachable", "openai_configured" and
    // "agent_ready" that holds no boolean is read from its camel-case
    // spelling ("livekitConfigured", …) instead.
    enum class Spelling { SnakeCase, SnakeThenCamelCase };

    std::optional<bool> ready;
    std::optional<bool> gateway;
    std::optional<bool> livekitConfigured;
    std::optional<bool> livekitReachable;
    std::optional<bool> openaiConfigured;
    std::optional<bool> agentReady;
    std::optional<QString> detail;
    std::optional<QString> livekitURL;

    static VoiceReadyReply read(const QJsonObject &object, Spelling spelling);
};

} // namespace velk
