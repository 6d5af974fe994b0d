#pragma once

#include "common/Cancellation.h"

#include <QByteArray>
#include <QString>

#include <QCoroTask>

#include <chrono>

namespace velk {

// Whether a gateway that reports the expected build also offers the routes
// the product relies on, judged by status alone (no body is read). Never
// throws: every failure, a cancelled token included, is a "no".
namespace GatewayCompatibility {

struct Timeouts {
    std::chrono::milliseconds storeStats{60000};
    std::chrono::milliseconds route{60000};
};

// GET /v1/store/stats answers exactly 200.
QCoro::Task<bool> storeAPIAvailable(QString baseURL, std::chrono::milliseconds timeout, CancelToken token = {});

// The route answers with any HTTP status but 404.
QCoro::Task<bool> routeExistsPreferringNon404(QString baseURL, QString path, QByteArray method,
                                              std::chrono::milliseconds timeout, CancelToken token = {});

// The store statistics and six routes, asked all at once; true only when
// all seven pass.
QCoro::Task<bool> gatewayAPICompatible(QString baseURL, Timeouts timeouts = {}, CancelToken token = {});

} // namespace GatewayCompatibility

} // namespace velk
