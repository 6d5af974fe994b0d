#pragma once

#include "CheckContext.h"

#include <QCoroTask>

// The voice checks.
namespace velk::bodies {

// voice.ws: a text round trip over the Realtime WebSocket with the OpenAI key.
QCoro::Task<CheckOutcome> voiceWS(CheckContext context);

} // namespace velk::bodies
