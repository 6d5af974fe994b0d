// Renders the window offscreen in a chosen state and writes it as a PNG, so
// that people can look at the layout without running real checks. The checks
// are played by scripted bodies on a hand-moved clock; no network is used.

#include "app/AppServices.h"
#include "app/CheckRow.h"
#include "app/MainWindow.h"

#include "common/Async.h"
#include "runner/DiagRunner.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QTemporaryDir>
#include <QTimer>
#include <QToolButton>

#include <cstdio>
#include <map>

using namespace velk;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// mixedScript() fills this by position, so the order of the fields matters: status, detail, log,
// latency, hold.
struct Scripted {
    DiagStatus status = DiagStatus::Pass;
    QString detail;
    QString log;
    // Nobody waits this long. The time is added to the scene's clock when the body ends.
    std::chrono::milliseconds latency{0};
    bool hold = false; // keeps running until released
};

// Shared by the scripted bodies, the runner's clock and the stage. Each holds it through a
// shared_ptr, so it outlives a body that is still suspended.
struct Scene {
    // Starts at the real time but then moves only where this tool adds to it.
    Clock::time_point now = Clock::now();
    std::map<DiagCheckID, Scripted> script;
    // One trigger for every held check. It is fired after the picture is taken.
    Trigger release;
};

// Stands in for the real check. The arguments are taken by value because the coroutine still uses
// them after it has been suspended.
QCoro::Task<CheckOutcome> scriptedBody(std::shared_ptr<Scene> scene, DiagCheckID id, CancelToken token)
{
    // A check without an entry passes with "ok". In the fresh state the script is empty, so this
    // applies to every check.
    const auto it = scene->script.find(id);
    const Scripted step = it == scene->script.end() ? Scripted{DiagStatus::Pass, QStringLiteral("ok")} : it->second;
    // Release and cancellation both end the wait, and the scripted outcome is returned either way.
    if (step.hold) {
        WaitAny wait;
        wait.onTrigger(&scene->release, 0).onCancel(token, 1);
        co_await wait;
    } else {
        co_await sleepUnlessCancelled(1ms, token);
    }
    // Added after the wait, so a clock reading before the body and one after it differ by the
    // latency, such as 842 ms for OpenaiHTTP. Bodies that overlap push the same clock, so their
    // latencies add up.
    scene->now += step.latency;
    co_return CheckOutcome{step.status, step.detail, step.log};
}

// LiveAvatarStart and VoiceWS have no entry here. The first falls back to the default pass; the
// second gets one in main() for running-all.
std::map<DiagCheckID, Scripted> mixedScript()
{
    using enum DiagCheckID;
    std::map<DiagCheckID, Scripted> s;
    s[UpdateHost] = {DiagStatus::Pass, QStringLiteral("Up to date · 0.1.0"), QString(), 412ms};
    s[KeysEnv] = {DiagStatus::Pass, QStringLiteral("OpenAI + OpenRouter keys present"), QString(), 3ms};
    s[OpenaiHTTP] = {DiagStatus::Fail,
                     QStringLiteral("HTTP 401 · invalid_api_key — check OPENAI_API_KEY in the .env file"),
                     QStringLiteral(
                         "GET https://api.example/v1/models → 401\n"
                         "{\"error\":{\"message\":\"Incorrect API key provided\",\"code\":\"invalid_api_key\"}}"),
                     842ms};
    s[OpenRouterHTTP] = {DiagStatus::Pass, QStringLiteral("Key ok · limit_remaining 12.5"), QString(), 1234ms};
    s[GatewayStart] = {DiagStatus::Pass, QStringLiteral("Gateway already running"),
                       QStringLiteral("ensureRunning → probing http://127.0.0.1:8741/health\n"
                                      "GET /health → 200\n"
                                      "{\"status\":\"ok\",\"service\":\"duvo-gateway\",\"version\":\"0.1.0\"}\n"
                                      "gateway ready after 0 restarts"),
                       2310ms};
    s[GatewayHealth] = {DiagStatus::Pass, QStringLiteral("ok · duvo-gateway"), QString(), 27ms};
    s[Database] = {DiagStatus::Pass, QStringLiteral("Store ready"), QString(), 31ms};
    s[QueryBasic] = {DiagStatus::Fail,
                     QStringLiteral("OpenRouter chat HTTP 402 · "
                                    "{\"error\":{\"message\":\"Insufficient_credits_for_this_request_please_top_up_"
                                    "your_account_before_trying_again\"}}"),
                     QString(), 10000ms};
    s[KeysLiveAvatar] = {DiagStatus::Fail, QStringLiteral("HEYGEN_API_KEY missing — needed for Person avatar"),
                         QString(), 2ms};
    s[LiveAvatarHTTP] = {DiagStatus::Pass, QStringLiteral("Token ok"), QString(), 655ms};
    // Held, with no latency of its own: the running time in the picture comes from the stage
    // moving the clock.
    s[WebrtcStack] = {DiagStatus::Pass, QString(), QString(), 0ms, true};
    return s;
}

// Returns 0 if the PNG was saved and 1 if not. The runner and the window belong to main() and must
// live until this ends.
QCoro::Task<int> stage(std::shared_ptr<Scene> scene, DiagRunner *runner, MainWindow *window, QString state, QString out)
{
    // The release check starts once the window has drawn its first frame;
    // let it start and finish first.
    while (!isFinished(runner->result(DiagCheckID::UpdateHost).status))
        co_await sleepUnlessCancelled(5ms, CancelToken());

    if (state == QStringLiteral("mixed")) {
        using enum DiagCheckID;
        // Run one at a time, so the clock moves by one latency per check: 3 ms after KeysEnv, 845
        // ms after OpenaiHTTP. UpdateHost is left out because it has already finished above.
        for (DiagCheckID id : {KeysEnv, OpenaiHTTP, OpenRouterHTTP, GatewayStart, GatewayHealth, Database, QueryBasic,
                               KeysLiveAvatar, LiveAvatarHTTP, LiveAvatarStart})
            co_await runner->run(id);
        window->checkRow(GatewayStart)->logToggle()->click();

        // Not awaited yet: this check ends only after the release below, so waiting here would
        // never return.
        QCoro::Task<void> running = runner->run(WebrtcStack);
        // Must come after the start of the check, so that it counts as 3.4 s of running time
        // without a real wait.
        scene->now += 3400ms;
        // Let the runner's ticker show the running time.
        co_await sleepUnlessCancelled(450ms, CancelToken());
        // Taken while the check is still held; after the release the row would no longer show it
        // running.
        const bool saved = window->grab().save(out, "PNG");
        // Let the held check finish before returning, since the return leads to the end of the
        // event loop and then of the runner and the window.
        scene->release.fire();
        co_await running;
        co_return saved ? 0 : 1;
    }

    if (state == QStringLiteral("running-all")) {
        using enum DiagCheckID;
        // Kept unawaited for the same reason as above, here because VoiceWS is held.
        QCoro::Task<void> all = runner->runAll();
        // The second batch: three of its checks end, the voice check keeps going.
        while (!isFinished(runner->result(GatewayStart).status) || !isFinished(runner->result(QueryBasic).status)
               || !isFinished(runner->result(KeysLiveAvatar).status))
            co_await sleepUnlessCancelled(5ms, CancelToken());
        window->checkRow(GatewayStart)->logToggle()->click();
        // Comes on top of the latencies of the checks that have ended. If the three awaited above
        // ran their bodies, those alone give 2310 + 10000 + 2 = 12312 ms, and this makes it 14412
        // ms.
        scene->now += 2100ms;
        co_await sleepUnlessCancelled(450ms, CancelToken());
        const bool saved = window->grab().save(out, "PNG");
        scene->release.fire();
        co_await all;
        co_return saved ? 0 : 1;
    }

    // The fresh state: nothing is started from here, and the short wait gives the window time to
    // draw the finished release check.
    co_await sleepUnlessCancelled(50ms, CancelToken());
    co_return window->grab().save(out, "PNG") ? 0 : 1;
}

// Turns the result of the stage into the exit code of the event loop, which main() gets back from
// exec().
QCoro::Task<void> runStage(std::shared_ptr<Scene> scene, DiagRunner *runner, MainWindow *window, QString state,
                           QString out)
{
    const int code = co_await stage(std::move(scene), runner, window, std::move(state), std::move(out));
    QCoreApplication::exit(code);
}

} // namespace

int main(int argc, char *argv[])
{
    // Never read or touch the real user's keys, settings or data.
    QTemporaryDir home(QDir::tempPath() + QStringLiteral("/velk-screenshot-XXXXXX"));
    // Exit code 2 means the tool could not start or was called wrongly; 1 means the picture was
    // not saved.
    if (!home.isValid()) {
        std::fprintf(stderr, "velk-diags-screenshot: cannot create a temporary home folder\n");
        return 2;
    }
    // Set before QApplication and the services exist, so that paths they look up already point
    // into the temporary folder. The folder is deleted when home goes out of scope at the end of
    // main().
    qputenv("HOME", home.path().toLocal8Bit());
    qputenv("XDG_DATA_HOME", (home.path() + QStringLiteral("/.local/share")).toLocal8Bit());
    qputenv("XDG_CONFIG_HOME", (home.path() + QStringLiteral("/.config")).toLocal8Bit());
    qputenv("XDG_CACHE_HOME", (home.path() + QStringLiteral("/.cache")).toLocal8Bit());
    qputenv("XDG_RUNTIME_DIR", home.path().toLocal8Bit());
    // Qt picks its platform when QApplication is built, so this must come first. A value set by
    // the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("VELK"));
    QApplication::setApplicationName(QStringLiteral("VELK Diags"));
    // A fixed font and size, because text widths and row heights depend on them.
    QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 9));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Writes a PNG of the VELK Diags window in a given state."));
    parser.addHelpOption();
    QCommandLineOption stateOption(QStringLiteral("state"), QStringLiteral("fresh, mixed (default) or running-all."),
                                   QStringLiteral("state"), QStringLiteral("mixed"));
    QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Where to write the PNG."),
                                 QStringLiteral("file"));
    QCommandLineOption sizeOption(QStringLiteral("size"),
                                  QStringLiteral("Window size, WIDTHxHEIGHT (default 860x680)."),
                                  QStringLiteral("size"), QStringLiteral("860x680"));
    parser.addOptions({stateOption, outOption, sizeOption});
    parser.process(app);

    const QString state = parser.value(stateOption);
    const QString out = parser.value(outOption);
    // "860x680" gives 860 and 680. "860" or "1x2x3" does not give two parts, so both flags stay
    // false and the size is refused below; "860x" fails because an empty part is not a number.
    const QStringList size = parser.value(sizeOption).split(QLatin1Char('x'));
    bool widthOk = false;
    bool heightOk = false;
    const int width = size.size() == 2 ? size[0].toInt(&widthOk) : 0;
    const int height = size.size() == 2 ? size[1].toInt(&heightOk) : 0;
    if (state != QStringLiteral("fresh") && state != QStringLiteral("mixed")
        && state != QStringLiteral("running-all")) {
        std::fprintf(stderr, "velk-diags-screenshot: unknown state \"%s\" (fresh, mixed or running-all)\n",
                     qPrintable(state));
        return 2;
    }
    if (out.isEmpty()) {
        std::fprintf(stderr, "velk-diags-screenshot: --out is required\n");
        return 2;
    }
    if (!widthOk || !heightOk || width <= 0 || height <= 0) {
        std::fprintf(stderr, "velk-diags-screenshot: --size must be WIDTHxHEIGHT\n");
        return 2;
    }
    // The result is not checked here: if the folder cannot be made, saving fails later and the
    // exit code is 1.
    QDir().mkpath(QFileInfo(out).absolutePath());

    auto scene = std::make_shared<Scene>();
    if (state == QStringLiteral("mixed")) {
        scene->script = mixedScript();
    } else if (state == QStringLiteral("running-all")) {
        scene->script = mixedScript();
        // Only one check may stay running in this state, so the hold moves from WebrtcStack to
        // VoiceWS. The entry for VoiceWS is created here and otherwise has the default values.
        scene->script[DiagCheckID::WebrtcStack].hold = false;
        scene->script[DiagCheckID::VoiceWS].hold = true;
    }

    DiagRunnerOptions options;
    // Both functions capture the shared_ptr by value and so keep the scene alive for as long as
    // the runner keeps them.
    options.body = [scene](DiagCheckID id, CancelToken token) { return scriptedBody(scene, id, std::move(token)); };
    options.clock = [scene] { return scene->now; };
    // Declared before the window, which uses it, so that the window is destroyed first.
    DiagRunner runner(withAppServices(std::move(options)));
    MainWindow window(runner);
    window.resize(width, height);
    window.show();

    // Started from a timer because the stage needs a running event loop for its waits, and a call
    // to exit() before exec() would have no effect.
    QTimer::singleShot(0, &app, [&] { runStage(scene, &runner, &window, state, out); });
    const int code = app.exec();
    if (code != 0)
        std::fprintf(stderr, "velk-diags-screenshot: could not write %s\n", qPrintable(out));
    else
        std::printf("%s\n", qPrintable(QFileInfo(out).absoluteFilePath()));
    return code;
}
