#pragma once

#include "common/Cancellation.h"
#include "common/Http.h"
#include "common/ProbeResult.h"
#include "support/TestSupport.h"

#include <QCoroTask>

#include <gtest/gtest.h>
#include <QString>

#include <exception>
#include <optional>
#include <ostream>

namespace velk {
inline void PrintTo(const ProbeResult &r, std::ostream *os)
{
    *os << "{ok=" << r.ok << " detail=\"" << r.detail.toStdString() << "\" log=\"" << r.log.left(200).toStdString() << "\"}";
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

// Catches inside a coroutine: QCoro 0.8's waitFor never returns when the
// awaited task ends in an exception, so await() must only see tasks that
// do not throw.
inline QCoro::Task<ProbeOutcome> catchProbe(QCoro::Task<ProbeResult> task)
{
    ProbeOutcome out;
    try {
        out.result = co_await std::move(task);
    } catch (const HttpError &e) {
        out.httpError = e.kind();
        out.what = QString::fromUtf8(e.what());
    } catch (const CancelledError &e) {
        out.cancelled = true;
        out.what = QString::fromUtf8(e.what());
    } catch (const std::exception &e) {
        out.otherError = true;
        out.what = QString::fromUtf8(e.what());
    }
    co_return out;
}

inline ProbeOutcome runProbe(QCoro::Task<ProbeResult> task)
{
    return await(catchProbe(std::move(task)));
}

inline QCoro::Task<HttpReply> sendCatching(HttpRequest request, QString *error)
{
    try {
        co_return co_await httpSend(std::move(request));
    } catch (const std::exception &e) {
        *error = QString::fromUtf8(e.what());
    }
    co_return HttpReply{};
}

// Sends a plain request; a transfer failure fails the test and gives status 0.
inline HttpReply send(HttpRequest request)
{
    QString error;
    const QString url = request.url;
    HttpReply reply = await(sendCatching(std::move(request), &error));
    if (!error.isEmpty())
        ADD_FAILURE() << url.toStdString() << ": " << error.toStdString();
    return reply;
}

} // namespace velk::test
