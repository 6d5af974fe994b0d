#pragma once

#include "common/Cancellation.h"
#include "common/Endpoints.h"
#include "common/ProbeResult.h"

#include <QString>

#include <QCoroTask>

namespace velk {

// The probes of OpenAI with the user's own key: the REST model list and a
// text round trip over the Realtime WebSocket. The key is sent only in the
// "Authorization" header; a key with a control character is refused with
// InvalidApiKeyError before anything is sent.
namespace DiagProbes {

// GET /v1/models (8 s): ok exactly for HTTP 200. The log is the first 400
// bytes of the reply body. Transfer failures are thrown (HttpError).
QCoro::Task<ProbeResult> openAIModels(QString apiKey, Endpoints endpoints = Endpoints::production(),
                                      CancelToken token = {});

// One text-only conversation on the Realtime interface (8 s overall, each
// wait for a server event bounded to 5 s): ok once a response event
// arrives. Refused keys, failed handshakes and lost connections end as
// results; only a client event that cannot be sent is thrown. The socket is
// closed with code 1001 before a result is returned.
QCoro::Task<ProbeResult> realtimeTextRoundTrip(QString apiKey, Endpoints endpoints = Endpoints::production(),
                                               CancelToken token = {});

} // namespace DiagProbes

} // namespace velk
