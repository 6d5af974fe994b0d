#pragma once

#include "common/Cancellation.h"
#include "common/Http.h"
#include "common/ProbeResult.h"
#include "support/TestSupport.h"

#include <QCoroTask>

#include <QString>
#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <ostream>

namespace velk {
inline void PrintTo(const ProbeResult &r, std::ostream *os)
{
    *os << "{ok=" << r.ok << " detail=\"" << r.detail.toStdString() << "\" log=\"" << r.log.left(200).toStdString()
        << "\"}";
}
} // namespace velk

namespace velk::test {

// What a probe ended with: a result, or the error it threw.
struct ProbeOutcome {
    std::optional<ProbeResult> result;
    std::optional<HttpError::Kind> httpError;
    bool cancelled = false;
    bool otherError = false;
    QString what;
};

inline ProbeOutcome runProbe(QCoro::Task<ProbeResult> task)
{
    Outcome<ProbeResult> settled = outcomeOf(std::move(task));
    ProbeOutcome out;
    out.result = settled.value;
    out.what = settled.what;
    if (!settled.error)
        return out;
    try {
        std::rethrow_exception(settled.error);
    } catch (const HttpError &e) {
        out.httpError = e.kind();
    } catch (const CancelledError &) {
        out.cancelled = true;
    } catch (...) {
        out.otherError = true;
    }
    return out;
}

// Sends a plain request; a transfer failure fails the test and gives status 0.
inline HttpReply send(HttpRequest request)
{
    const QString url = request.url;
    Outcome<HttpReply> out = outcomeOf(httpSend(std::move(request)));
    if (out.error) {
        ADD_FAILURE() << url.toStdString() << ": " << out.what.toStdString();
        return HttpReply{};
    }
    return std::move(*out.value);
}

} // namespace velk::test
