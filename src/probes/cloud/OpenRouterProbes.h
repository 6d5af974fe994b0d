#pragma once

#include "common/Cancellation.h"
#include "common/Endpoints.h"
#include "common/ProbeResult.h"

#include <QString>

#include <QCoroTask>

namespace velk {

// The probes of OpenRouter with the user's own key: the key's own record and
// one short chat completion. The key is sent only in the "Authorization"
// header; a key with a control character is refused with InvalidApiKeyError
// before anything is sent. Every reply ends in a result; transfer failures
// are thrown (HttpError).
namespace DiagProbes {

// GET /api/v1/key (8 s): ok exactly for HTTP 200; the detail gives the
// remaining credit when the reply says it. The log is the first 500 bytes.
QCoro::Task<ProbeResult> openRouterKeyDirect(QString apiKey, Endpoints endpoints = Endpoints::production(),
                                             CancelToken token = {});

// POST /api/v1/chat/completions (8 s) asking for VELK_OK: ok for HTTP 200
// with a non-empty reply text, shown clipped to 78 characters. The log is
// the first 800 bytes.
QCoro::Task<ProbeResult> basicChatCompletion(QString apiKey, Endpoints endpoints = Endpoints::production(),
                                             CancelToken token = {});

} // namespace DiagProbes

} // namespace velk
