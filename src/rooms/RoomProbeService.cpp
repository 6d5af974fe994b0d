/*
 * Binds the room probes to one shared setup, so callers pass only the gateway address and, where
 * an agent is expected, a failure hint. Each method forwards to the free function of the same name
 * and returns its task directly, without being a coroutine.
 */
#include "RoomProbeService.h"

namespace velk {

LiveRoomProbes::LiveRoomProbes(std::shared_ptr<rtc::RoomFactory> rooms, RoomParking &parking, DetachedWork &detached,
                               Endpoints endpoints, DiagLiveKitClient::RoomProbeTimings timings)
    : m_setup{std::move(rooms), &parking, &detached, std::move(endpoints), timings}
{
}

QCoro::Task<ProbeResult> LiveRoomProbes::clientJoinRoundTrip(QString baseURL)
{
    return DiagLiveKitClient::clientJoinRoundTrip(m_setup, std::move(baseURL));
}

QCoro::Task<ProbeResult> LiveRoomProbes::agentJoinRoundTrip(QString baseURL, QString agentFailureHint)
{
    return DiagLiveKitClient::agentJoinRoundTrip(m_setup, std::move(baseURL), std::move(agentFailureHint));
}

QCoro::Task<ProbeResult> LiveRoomProbes::mediaStatsRoundTrip(QString baseURL, QString agentFailureHint)
{
    // The probe takes the setup by value, so a running task holds its own copy and does not read
    // m_setup again.
    return DiagLiveKitClient::mediaStatsRoundTrip(m_setup, std::move(baseURL), std::move(agentFailureHint));
}

QCoro::Task<ProbeResult> LiveRoomProbes::textMessageRoundTrip(QString baseURL, QString agentFailureHint)
{
    return DiagLiveKitClient::textMessageRoundTrip(m_setup, std::move(baseURL), std::move(agentFailureHint));
}

QCoro::Task<ProbeResult> LiveRoomProbes::personAvatarStartRoundTrip(QString baseURL)
{
    // Takes no hint, because this probe derives its advice from the agent's error text.
    return DiagLiveKitClient::personAvatarStartRoundTrip(m_setup, std::move(baseURL));
}

} // namespace velk
