#pragma once

#include "DiagLiveKitClient.h"
#include "RoomParking.h"
#include "common/Async.h"
#include "common/Endpoints.h"
#include "common/ProbeResult.h"
#include "rtc/Room.h"

#include <QString>

#include <QCoroTask>

#include <memory>

namespace velk {

// The room probes as the check bodies reach them: one interface, so a body
// can be run against fakes. None takes a cancel token: each ends by its own
// bounds (see DiagLiveKitClient.h). LiveRoomProbes is the real thing.
class RoomProbeService {
public:
    virtual ~RoomProbeService() = default;

    virtual QCoro::Task<ProbeResult> clientJoinRoundTrip(QString baseURL) = 0;
    virtual QCoro::Task<ProbeResult> agentJoinRoundTrip(QString baseURL, QString agentFailureHint) = 0;
    virtual QCoro::Task<ProbeResult> mediaStatsRoundTrip(QString baseURL, QString agentFailureHint) = 0;
    virtual QCoro::Task<ProbeResult> textMessageRoundTrip(QString baseURL, QString agentFailureHint) = 0;
    virtual QCoro::Task<ProbeResult> personAvatarStartRoundTrip(QString baseURL) = 0;
};

// The room probes on a room factory (rtc::CoreRoomFactory in the app). The
// parking and the owner of unawaited work belong to the caller and should
// outlive this object; a probe that outlives them still ends cleanly.
class LiveRoomProbes final : public RoomProbeService {
public:
    LiveRoomProbes(std::shared_ptr<rtc::RoomFactory> rooms, RoomParking &parking, DetachedWork &detached,
                   Endpoints endpoints, DiagLiveKitClient::RoomProbeTimings timings = {});

    QCoro::Task<ProbeResult> clientJoinRoundTrip(QString baseURL) override;
    QCoro::Task<ProbeResult> agentJoinRoundTrip(QString baseURL, QString agentFailureHint) override;
    QCoro::Task<ProbeResult> mediaStatsRoundTrip(QString baseURL, QString agentFailureHint) override;
    QCoro::Task<ProbeResult> textMessageRoundTrip(QString baseURL, QString agentFailureHint) override;
    QCoro::Task<ProbeResult> personAvatarStartRoundTrip(QString baseURL) override;

private:
    DiagLiveKitClient::RoomProbeSetup m_setup;
};

} // namespace velk
