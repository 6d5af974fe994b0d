#pragma once

#include "common/Cancellation.h"
#include "common/ProbeResult.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

namespace velk {

// The probes of the local gateway's own state: health, store, the OpenRouter
// key as the gateway sees it, and voice readiness. Like every probe, they are
// stateless coroutines handing back a probe result (ok, detail, log).
//
// Conventions of the HTTP probes:
// - the address is the base address followed by the path, as plain text;
// - every request has its own timeout (8 s, 5 s for GET /health and
//   GET /voice/ready) and is aborted when the token is cancelled;
// - every reply that arrives, whatever its status or body, ends in a probe
//   result; a failure of the transfer itself (nothing listening, timeout,
//   cancellation, a body over the size limit) is thrown as HttpError or
//   CancelledError, and nothing of the probe's log survives;
// - rows are redacted where the runner writes them, so probes log replies
//   as they came;
// - body texts in logs are the first N bytes of the body as UTF-8, empty when
//   those bytes are not valid UTF-8; JSON is always read from the whole body.
namespace DiagProbes {

// GET /health: ok for a healthy HealthResponse and for a 200 whose body
// does not decode; any other status fails.
QCoro::Task<ProbeResult> gatewayHealth(QString baseURL, CancelToken token = {});

// POST /v1/settings/openrouter-key/check with the body {}: ok when the
// reply's "ready" is true.
QCoro::Task<ProbeResult> openRouterKeyViaGateway(QString baseURL, CancelToken token = {});

// POST /v1/store/check, falling back to GET /v1/store/status?check=true
// when that does not answer 200: ok when the store is ready and does not
// live inside the gateway's installation folder. The log is the judged
// reply's first 800 bytes.
QCoro::Task<ProbeResult> storeStatus(QString baseURL, CancelToken token = {});

// Whether a database path points into the gateway's installation folder
// instead of the user's application-support folder.
bool storeDataPathLooksBundled(const QString &path);

// GET /voice/ready: ok when its five readiness flags are all true. The
// log is the whole reply.
QCoro::Task<ProbeResult> voiceReadyDetail(QString baseURL, CancelToken token = {});

} // namespace DiagProbes

} // namespace velk
