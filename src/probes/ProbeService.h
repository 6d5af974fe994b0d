/*
 * Declares the probes as one abstract interface together with the implementation that reaches real
 * services. Code that runs checks can hold a ProbeService and never learn which implementation it
 * talks to. Every call returns a QCoro task to be awaited and takes a cancel token as its last
 * argument. Most calls answer with a ProbeResult; the room list and the session bootstrap return
 * richer types. LiveProbes adds one piece of state, the endpoints given at construction.
 */
#pragma once

#include "common/Cancellation.h"
#include "common/Endpoints.h"
#include "common/ProbeResult.h"
#include "probes/TcpProbes.h"
#include "probes/avatar/LiveAvatarProbes.h"
#include "probes/gateway/VoiceRoomProbes.h"

#include <QString>

#include <QCoroTask>

namespace velk {

// The probes as the check bodies reach them: one interface, so a body can be
// run against fakes. LiveProbes is the real thing.
class ProbeService {
public:
    // Virtual so that an implementation can be destroyed through a ProbeService pointer.
    virtual ~ProbeService() = default;

    // Strings are taken by value throughout the interface. A probe may suspend and go on after the
    // caller's own strings are gone, so a reference parameter could dangle.
    virtual QCoro::Task<ProbeResult> gatewayHealth(QString baseURL, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> openRouterKeyViaGateway(QString baseURL, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> storeStatus(QString baseURL, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> voiceReadyDetail(QString baseURL, CancelToken token) = 0;

    // Returns the list itself and not a verdict, so the caller does the judging.
    virtual QCoro::Task<DiagProbes::VoiceRoomList> listVoiceRooms(QString baseURL, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> createRoomAndVerifyListed(QString baseURL, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> plenClientRoomSequence(QString baseURL, bool verifyListed, CancelToken token) = 0;

    // The interface has no default arguments. DiagProbes::liveKitSFUTCP has defaults for host and
    // port, but a caller coming through here must name both.
    virtual QCoro::Task<ProbeResult> liveKitSFUTCP(QString host, int port, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> openAIModels(QString apiKey, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> openRouterKeyDirect(QString apiKey, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> basicChatCompletion(QString apiKey, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> realtimeTextRoundTrip(QString apiKey, CancelToken token) = 0;

    // LiveAvatar's REST calls, its session speak WebSocket and the avatar signalling host.
    virtual QCoro::Task<ProbeResult> liveAvatarTokenProbe(QString apiKey, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> liveAvatarStartProbe(QString apiKey, CancelToken token) = 0;
    virtual QCoro::Task<DiagProbes::LiveAvatarBootstrap> liveAvatarSessionBootstrap(QString apiKey,
                                                                                    CancelToken token) = 0;
    // Gives no verdict: the task carries no value, so a caller learns from it only that the call
    // has finished.
    virtual QCoro::Task<void> liveAvatarStopSession(QString sessionId, QString sessionToken, CancelToken token) = 0;
    virtual QCoro::Task<ProbeResult> liveAvatarSpeakSessionProbe(QString wsURL, double timeoutSeconds,
                                                                 CancelToken token) = 0;
    // Takes no address, since the host to probe is the implementation's own matter; LiveProbes
    // reads it from its endpoints.
    virtual QCoro::Task<ProbeResult> heyGenSignalingProbe(CancelToken token) = 0;
};

// The probes against the real services; outside hosts come from the endpoints.
class LiveProbes final : public ProbeService {
public:
    // The endpoints are taken by value and moved in, so later changes to the caller's object have
    // no effect here.
    explicit LiveProbes(Endpoints endpoints) : m_endpoints(std::move(endpoints)) {}

    QCoro::Task<ProbeResult> gatewayHealth(QString baseURL, CancelToken token) override;
    QCoro::Task<ProbeResult> openRouterKeyViaGateway(QString baseURL, CancelToken token) override;
    QCoro::Task<ProbeResult> storeStatus(QString baseURL, CancelToken token) override;
    QCoro::Task<ProbeResult> voiceReadyDetail(QString baseURL, CancelToken token) override;

    QCoro::Task<DiagProbes::VoiceRoomList> listVoiceRooms(QString baseURL, CancelToken token) override;
    QCoro::Task<ProbeResult> createRoomAndVerifyListed(QString baseURL, CancelToken token) override;
    QCoro::Task<ProbeResult> plenClientRoomSequence(QString baseURL, bool verifyListed, CancelToken token) override;

    QCoro::Task<ProbeResult> liveKitSFUTCP(QString host, int port, CancelToken token) override;
    QCoro::Task<ProbeResult> openAIModels(QString apiKey, CancelToken token) override;
    QCoro::Task<ProbeResult> openRouterKeyDirect(QString apiKey, CancelToken token) override;
    QCoro::Task<ProbeResult> basicChatCompletion(QString apiKey, CancelToken token) override;
    QCoro::Task<ProbeResult> realtimeTextRoundTrip(QString apiKey, CancelToken token) override;

    QCoro::Task<ProbeResult> liveAvatarTokenProbe(QString apiKey, CancelToken token) override;
    QCoro::Task<ProbeResult> liveAvatarStartProbe(QString apiKey, CancelToken token) override;
    QCoro::Task<DiagProbes::LiveAvatarBootstrap> liveAvatarSessionBootstrap(QString apiKey, CancelToken token) override;
    QCoro::Task<void> liveAvatarStopSession(QString sessionId, QString sessionToken, CancelToken token) override;
    QCoro::Task<ProbeResult> liveAvatarSpeakSessionProbe(QString wsURL, double timeoutSeconds,
                                                         CancelToken token) override;
    QCoro::Task<ProbeResult> heyGenSignalingProbe(CancelToken token) override;

private:
    // Set once by the constructor and changed by no method, so probes running at the same time see
    // the same hosts.
    Endpoints m_endpoints;
};

} // namespace velk
