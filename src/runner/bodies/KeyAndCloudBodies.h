#pragma once

#include "CheckContext.h"

#include <QCoroTask>

// The release check, the key inventory and the cloud-API checks.
namespace velk::bodies {

// update.host: the download site's newest release against the running
// version; sets or clears the runner's available update.
QCoro::Task<CheckOutcome> updateHost(CheckContext context);

// keys.env: which API keys the secrets file holds, masked.
QCoro::Task<CheckOutcome> keysEnv(CheckContext context);

// openai.http: the OpenAI model list with the user's key.
QCoro::Task<CheckOutcome> openaiHTTP(CheckContext context);

// openrouter.http: the OpenRouter key directly, then as the gateway sees
// it when the gateway is healthy.
QCoro::Task<CheckOutcome> openRouterHTTP(CheckContext context);

// query.basic: one short chat completion at OpenRouter.
QCoro::Task<CheckOutcome> queryBasic(CheckContext context);

} // namespace velk::bodies
