#pragma once

#include "services/gateway/GatewayLaunch.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace velk {

// The command that starts the voice agent.
struct AgentLaunch {
    QString executable;
    QStringList arguments;
    QString workingDirectory; // empty: the parent's

    bool operator==(const AgentLaunch &) const = default;
};

// What the agent's environment is made of besides the fixed values.
struct AgentEnvironmentInputs {
    QString openaiKey;
    int gatewayPort = 8741;
    int sfuPort = 7880;
    // The avatar-service key as stored; unset or blank: not passed.
    std::optional<QString> avatarKey;
    // The "velk.voice.liveAvatarId" and "velk.voice.liveAvatarVoiceId" settings.
    QString avatarId;
    QString avatarVoiceId;
};

namespace VoiceAgent {

inline constexpr char kAvatarIdSetting[] = "velk.voice.liveAvatarId";
inline constexpr char kAvatarVoiceIdSetting[] = "velk.voice.liveAvatarVoiceId";

// <checkout>/services/velk-api, then <home>/Documents/Hollis/Projects/VELK/
// services/velk-api: the first folder holding voice_agent.py.
std::optional<QString> monorepoAPIRoot(const GatewayLocations &locations);

// The bundled gateway executable in its agent mode ("voice-agent start", in
// its own folder), else the checkout's voice_agent.py run by its .venv python
// (else /usr/bin/python3) with "start"; none when neither exists.
std::optional<AgentLaunch> resolveLaunch(const GatewayLocations &locations);

// The variables set on top of this process's environment for the agent.
EnvironmentOverrides environment(const AgentEnvironmentInputs &inputs);

// The two avatar settings, trimmed, read from the user settings store.
AgentEnvironmentInputs withAvatarSettings(AgentEnvironmentInputs inputs);

// Command-line patterns (extended regular expressions, as pkill -f reads
// them) of every voice agent: the python script, and the gateway
// executable's agent mode.
QStringList defaultKillPatterns();

} // namespace VoiceAgent

} // namespace velk
