/*
 * Wraps the live probes and notes each call in a list before passing it on, so a test sees both
 * real results and the order of calls. The overrides are plain functions, not coroutines: the
 * entry is written when the probe is called, whether or not its task is awaited, and the task
 * returned is the live one, unchanged. Entries hold a base address or a host and port where that
 * tells calls apart, and just the name where the argument is a key or session data. The list is
 * public and is not cleared here, so a test that reuses the object clears it itself.
 */
#pragma once

#include "probes/ProbeService.h"

#include <QStringList>

namespace velk::test {

// The real probes, with a record of which ones were called and with what
// base address, so a test can tell which body a check reached.
class RecordingProbes final : public ProbeService {
public:
    // The endpoints go to the live probes alone. A test passes its own to keep the probes away
    // from the production addresses that the default stands for.
    explicit RecordingProbes(Endpoints endpoints = Endpoints::production()) : m_live(std::move(endpoints)) {}

    // "name baseURL", one entry per call, in call order.
    QStringList calls;

    QCoro::Task<ProbeResult> gatewayHealth(QString baseURL, CancelToken token) override
    {
        calls << QStringLiteral("gatewayHealth ") + baseURL;
        return m_live.gatewayHealth(std::move(baseURL), std::move(token));
    }
    QCoro::Task<ProbeResult> openRouterKeyViaGateway(QString baseURL, CancelToken token) override
    {
        calls << QStringLiteral("openRouterKeyViaGateway ") + baseURL;
        return m_live.openRouterKeyViaGateway(std::move(baseURL), std::move(token));
    }
    QCoro::Task<ProbeResult> storeStatus(QString baseURL, CancelToken token) override
    {
        calls << QStringLiteral("storeStatus ") + baseURL;
        return m_live.storeStatus(std::move(baseURL), std::move(token));
    }
    QCoro::Task<ProbeResult> voiceReadyDetail(QString baseURL, CancelToken token) override
    {
        calls << QStringLiteral("voiceReadyDetail ") + baseURL;
        return m_live.voiceReadyDetail(std::move(baseURL), std::move(token));
    }

    // The result type differs from the other gateway probes, but the room list passes through
    // untouched; only the call is recorded, not what it returned.
    QCoro::Task<DiagProbes::VoiceRoomList> listVoiceRooms(QString baseURL, CancelToken token) override
    {
        calls << QStringLiteral("listVoiceRooms ") + baseURL;
        return m_live.listVoiceRooms(std::move(baseURL), std::move(token));
    }
    QCoro::Task<ProbeResult> createRoomAndVerifyListed(QString baseURL, CancelToken token) override
    {
        calls << QStringLiteral("createRoomAndVerifyListed ") + baseURL;
        return m_live.createRoomAndVerifyListed(std::move(baseURL), std::move(token));
    }
    QCoro::Task<ProbeResult> plenClientRoomSequence(QString baseURL, bool verifyListed, CancelToken token) override
    {
        calls << QStringLiteral("plenClientRoomSequence ") + baseURL
                + (verifyListed ? QStringLiteral(" verifyListed") : QString());
        return m_live.plenClientRoomSequence(std::move(baseURL), verifyListed, std::move(token));
    }
    // "liveKitSFUTCP HOST:PORT".
    QCoro::Task<ProbeResult> liveKitSFUTCP(QString host, int port, CancelToken token) override
    {
        calls << QStringLiteral("liveKitSFUTCP %1:%2").arg(host).arg(port);
        return m_live.liveKitSFUTCP(std::move(host), port, std::move(token));
    }
    // The key probes are recorded by name only.
    QCoro::Task<ProbeResult> openAIModels(QString apiKey, CancelToken token) override
    {
        // The key is left out on purpose of this format: tests compare these entries as text, and
        // a failed comparison prints them. Keep it so when adding a probe that takes a key.
        calls << QStringLiteral("openAIModels");
        return m_live.openAIModels(std::move(apiKey), std::move(token));
    }
    QCoro::Task<ProbeResult> openRouterKeyDirect(QString apiKey, CancelToken token) override
    {
        calls << QStringLiteral("openRouterKeyDirect");
        return m_live.openRouterKeyDirect(std::move(apiKey), std::move(token));
    }
    QCoro::Task<ProbeResult> basicChatCompletion(QString apiKey, CancelToken token) override
    {
        calls << QStringLiteral("basicChatCompletion");
        return m_live.basicChatCompletion(std::move(apiKey), std::move(token));
    }
    QCoro::Task<ProbeResult> realtimeTextRoundTrip(QString apiKey, CancelToken token) override
    {
        calls << QStringLiteral("realtimeTextRoundTrip");
        return m_live.realtimeTextRoundTrip(std::move(apiKey), std::move(token));
    }

    // The avatar probes are recorded by name only (no key, token or address).
    QCoro::Task<ProbeResult> liveAvatarTokenProbe(QString apiKey, CancelToken token) override
    {
        calls << QStringLiteral("liveAvatarTokenProbe");
        return m_live.liveAvatarTokenProbe(std::move(apiKey), std::move(token));
    }
    QCoro::Task<ProbeResult> liveAvatarStartProbe(QString apiKey, CancelToken token) override
    {
        calls << QStringLiteral("liveAvatarStartProbe");
        return m_live.liveAvatarStartProbe(std::move(apiKey), std::move(token));
    }
    QCoro::Task<DiagProbes::LiveAvatarBootstrap> liveAvatarSessionBootstrap(QString apiKey, CancelToken token) override
    {
        calls << QStringLiteral("liveAvatarSessionBootstrap");
        return m_live.liveAvatarSessionBootstrap(std::move(apiKey), std::move(token));
    }
    QCoro::Task<void> liveAvatarStopSession(QString sessionId, QString sessionToken, CancelToken token) override
    {
        // Neither the session id nor its token is recorded, so two stops of different sessions
        // look alike; a test can count them but not tell them apart.
        calls << QStringLiteral("liveAvatarStopSession");
        return m_live.liveAvatarStopSession(std::move(sessionId), std::move(sessionToken), std::move(token));
    }
    QCoro::Task<ProbeResult> liveAvatarSpeakSessionProbe(QString wsURL, double timeoutSeconds,
                                                         CancelToken token) override
    {
        // The socket address and the time limit reach the live probe but do not appear in the
        // entry.
        calls << QStringLiteral("liveAvatarSpeakSessionProbe");
        return m_live.liveAvatarSpeakSessionProbe(std::move(wsURL), timeoutSeconds, std::move(token));
    }
    QCoro::Task<ProbeResult> heyGenSignalingProbe(CancelToken token) override
    {
        calls << QStringLiteral("heyGenSignalingProbe");
        return m_live.heyGenSignalingProbe(std::move(token));
    }

private:
    // Held by value and built once, so all calls on one recorder go to the same live object with
    // the same endpoints.
    LiveProbes m_live;
};

} // namespace velk::test
