#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <stdexcept>

namespace velk {

// The gateway's GET /voice/ready reply: whether it holds SFU settings, reaches
// the SFU, holds an OpenAI key, sees the voice agent, and is ready overall.
struct VoiceReadyStatus {
    bool gateway = false;
    bool livekitConfigured = false;
    bool livekitReachable = false;
    bool openaiConfigured = false;
    bool agentReady = false;
    bool ready = false;
    QString detail;
    QString livekitURL = QStringLiteral("ws://127.0.0.1:7880");

    // Every flag false, no detail, the local SFU's address.
    static const VoiceReadyStatus &empty();
    // Every flag false with the failure text as detail; what the voice
    // supervisor publishes when a start step fails.
    static VoiceReadyStatus failure(const QString &message);

    // One line: "WebRTC gateway ready", else the gateway's detail, else what
    // is missing first.
    QString summary() const;

    // The canonically composed texts compare, so equivalent texts are equal.
    bool operator==(const VoiceReadyStatus &other) const;
};

// The body of a 200 reply is neither a JSON object nor a JSON array.
class VoiceReadyDecodeError : public std::runtime_error {
public:
    explicit VoiceReadyDecodeError(const QString &reason) : std::runtime_error(reason.toStdString()) {}
};

// Flags read as true only when they are JSON booleans holding true; the
// texts only when they are strings. A top-level array decodes to empty();
// anything that is not an object or an array throws VoiceReadyDecodeError.
VoiceReadyStatus decodeVoiceReady(const QByteArray &body);

} // namespace velk
