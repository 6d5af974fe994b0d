#pragma once

#include "CheckContext.h"

#include <QCoroTask>

// The avatar-service checks: the LiveAvatar key, its REST API, a sandbox
// session with its speak WebSocket, and the avatar signalling host.
namespace velk::bodies {

// keys.liveavatar: whether a LiveAvatar key is stored (masked); never fails.
QCoro::Task<CheckOutcome> keysLiveAvatar(CheckContext context);

// liveavatar.http: the session-token request with the key.
QCoro::Task<CheckOutcome> liveAvatarHTTP(CheckContext context);

// liveavatar.start: a sandbox session started and stopped again.
QCoro::Task<CheckOutcome> liveAvatarStart(CheckContext context);

// liveavatar.speak_session: a sandbox session, its speak WebSocket, and two
// stops: one awaited, one deferred that runs however the body ends.
QCoro::Task<CheckOutcome> liveAvatarSpeakSession(CheckContext context);

// heygen.signaling: TCP and WebSocket reach of the avatar signalling host.
QCoro::Task<CheckOutcome> heyGenSignaling(CheckContext context);

} // namespace velk::bodies
