/*
 * Runs a probe as a fixed sequence: names, credentials, the room task, the closing report. The
 * clock starts before the gateway request, so finishRoundTrip is handed a timer that covers that
 * step too.
 */
#include "RoomRoundTrip.h"

namespace velk::DiagLiveKitClient {

QCoro::Task<ProbeResult> roundTrip(RoomProbeSetup setup, QString baseURL, RoundTripPlan plan, RoomTask task)
{
    const RoomNames names = RoomNames::fresh(plan.prefix, plan.participantName);
    QElapsedTimer started;
    started.start();

    const CredentialStep step = co_await requestRoomAndToken(baseURL, names);
    if (!step.credentials)
        co_return step.failureResult(plan.failureReport);

    const RoomTaskResult room = co_await task(*step.credentials, names.room);
    co_return finishRoundTrip(step.lines, room, setup, baseURL, names.room, started, plan.queuedLine);
}

} // namespace velk::DiagLiveKitClient
