#pragma once

#include "common/Endpoints.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringView>

#include <optional>

namespace velk {

// The 27 checks, in catalogue order (also the run, row and report order).
enum class DiagCheckID {
    UpdateHost,
    KeysEnv,
    OpenaiHTTP,
    OpenRouterHTTP,
    GatewayStart,
    GatewayHealth,
    Database,
    QueryBasic,
    VoiceWS,
    KeysLiveAvatar,
    LiveAvatarHTTP,
    LiveAvatarStart,
    LiveAvatarSpeakSession,
    HeyGenSignaling,
    WebrtcStack,
    WebrtcSFUTCP,
    WebrtcReadyDetail,
    WebrtcListRooms,
    WebrtcVoiceREST,
    WebrtcCreateVerify,
    WebrtcClientSequence,
    WebrtcClientJoin,
    WebrtcAgentJoin,
    WebrtcMediaStats,
    WebrtcTextMessage,
    AvatarPersonStart,
    PortsCleanup,
};

inline constexpr int kCheckCount = 27;

enum class DiagSection { KeysAuth, GatewayDatabase, Voice, LiveAvatar, Webrtc, Teardown };

enum class DiagStatus { Idle, Running, Pass, Fail, Skip };

// Catalogue lookups.
const QList<DiagCheckID> &allChecks();
std::optional<DiagCheckID> checkFromRawValue(QStringView rawValue);
QString rawValue(DiagCheckID id);
// Titles and subtitles name the outside hosts the runner talks to.
QString title(DiagCheckID id, const Endpoints &endpoints);
QString blurb(DiagCheckID id, const Endpoints &endpoints);
DiagSection section(DiagCheckID id);
const QList<DiagCheckID> &requiresPass(DiagCheckID id);
int timeoutSeconds(DiagCheckID id);
// The outside addresses the check's own requests and WebSockets go to (not
// those of the services it starts); empty for a check that stays on this
// machine.
QList<QUrl> outsideAddresses(DiagCheckID id, const Endpoints &endpoints);
int catalogueIndex(DiagCheckID id);

const QList<DiagSection> &allSections();
std::optional<DiagSection> sectionFromRawValue(QStringView rawValue);
QString rawValue(DiagSection section);
const QList<DiagCheckID> &checks(DiagSection section);

const QList<DiagStatus> &allStatuses();
std::optional<DiagStatus> statusFromRawValue(QStringView rawValue);
QString rawValue(DiagStatus status);
inline bool isFinished(DiagStatus s)
{
    return s == DiagStatus::Pass || s == DiagStatus::Fail || s == DiagStatus::Skip;
}

// One result row.
struct DiagResult {
    DiagCheckID checkID = DiagCheckID::UpdateHost;
    DiagStatus status = DiagStatus::Idle;
    QString detail;
    QString log;
    std::optional<qint64> latencyMs;

    QString id() const { return rawValue(checkID); }
    bool operator==(const DiagResult &) const = default;

    // The row of a check that has not run: idle, "Not run", no log, no latency.
    static DiagResult notRun(DiagCheckID id);
};

// What a check body hands back to the runner.
struct CheckOutcome {
    DiagStatus status = DiagStatus::Fail;
    QString detail;
    QString log;

    bool operator==(const CheckOutcome &) const = default;
};

} // namespace velk
