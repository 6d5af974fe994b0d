/*
 * Describes the fixed set of diagnostic checks and answers lookups on it by id, by section and by
 * raw text. The table in entries() is the base: entry() picks a row by the id's enum value, while
 * allChecks() and checks() build their lists from the rows once and then return references to
 * them. Titles, blurbs and outside addresses come from separate switches over the same ids, so a
 * new check needs a row and a case in each that concerns it. Raw texts convert both ways through
 * rawValue() and the FromRawValue functions.
 */
#include "Catalogue.h"

#include "common/Endpoints.h"

#include <QDir>
#include <QStandardPaths>

#include <array>

namespace velk {

namespace {

using enum DiagCheckID;

// One row of the table. rawValue is read as Latin-1, so it must stay within that character set;
// prerequisites names direct ones only, and timeout is in seconds.
struct CheckEntry {
    DiagCheckID id;
    const char *rawValue;
    DiagSection section;
    QList<DiagCheckID> prerequisites;
    int timeout;
};

// "~/…" form of the secrets file's real location on this platform.
QString secretsFileDisplayPath()
{
    // Built from the platform's data location, so the text shown follows the system the program
    // runs on.
    QString path = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/VELK/.env");
    const QString home = QDir::homePath();
    // The slash keeps a sibling such as /home/user2 from matching the home /home/user. Without the
    // empty test, an empty home would match any absolute path and put a tilde in front of it. With
    // home /home/user, /home/user/.local/share/VELK/.env is shown as ~/.local/share/VELK/.env.
    if (!home.isEmpty() && path.startsWith(home + QLatin1Char('/')))
        path = QStringLiteral("~") + path.mid(home.size());
    return path;
}

const std::array<CheckEntry, kCheckCount> &entries()
{
    using S = DiagSection;
    // Rows must stand in the order of the DiagCheckID enumerators, because entry() uses the enum
    // value as the row number. Too many rows won't compile, but too few leave blank rows with a
    // null rawValue. Each prerequisite stands in an earlier row, so going down the table meets it
    // first. Chains are followed link by link: WebrtcTextMessage names WebrtcAgentJoin, which
    // leads through WebrtcListRooms, WebrtcSFUTCP and WebrtcStack to GatewayStart.
    static const std::array<CheckEntry, kCheckCount> table{{
        {UpdateHost, "update.host", S::KeysAuth, {}, 15},
        {KeysEnv, "keys.env", S::KeysAuth, {}, 10},
        {OpenaiHTTP, "openai.http", S::KeysAuth, {}, 10},
        {OpenRouterHTTP, "openrouter.http", S::KeysAuth, {}, 10},
        {GatewayStart, "gateway.start", S::GatewayDatabase, {}, 10},
        {GatewayHealth, "gateway.health", S::GatewayDatabase, {GatewayStart}, 10},
        {Database, "database", S::GatewayDatabase, {GatewayStart}, 10},
        {QueryBasic, "query.basic", S::GatewayDatabase, {}, 10},
        {VoiceWS, "voice.ws", S::Voice, {}, 10},
        {KeysLiveAvatar, "keys.liveavatar", S::LiveAvatar, {}, 10},
        {LiveAvatarHTTP, "liveavatar.http", S::LiveAvatar, {}, 10},
        {LiveAvatarStart, "liveavatar.start", S::LiveAvatar, {KeysLiveAvatar}, 10},
        {LiveAvatarSpeakSession, "liveavatar.speak_session", S::LiveAvatar, {LiveAvatarStart}, 15},
        {HeyGenSignaling, "heygen.signaling", S::LiveAvatar, {}, 12},
        {WebrtcStack, "webrtc.stack", S::Webrtc, {GatewayStart}, 10},
        {WebrtcSFUTCP, "webrtc.sfu_tcp", S::Webrtc, {WebrtcStack}, 10},
        {WebrtcReadyDetail, "webrtc.ready_detail", S::Webrtc, {WebrtcStack}, 10},
        {WebrtcListRooms, "webrtc.list_rooms", S::Webrtc, {WebrtcSFUTCP}, 10},
        {WebrtcVoiceREST, "webrtc.voice_rest", S::Webrtc, {WebrtcStack, WebrtcListRooms}, 10},
        {WebrtcCreateVerify, "webrtc.create_verify", S::Webrtc, {WebrtcListRooms}, 10},
        {WebrtcClientSequence, "webrtc.client_sequence", S::Webrtc, {WebrtcVoiceREST}, 10},
        {WebrtcClientJoin, "webrtc.client_join", S::Webrtc, {WebrtcListRooms}, 10},
        {WebrtcAgentJoin, "webrtc.agent_join", S::Webrtc, {WebrtcListRooms}, 30},
        {WebrtcMediaStats, "webrtc.media_stats", S::Webrtc, {WebrtcListRooms}, 30},
        {WebrtcTextMessage, "webrtc.text_message", S::Webrtc, {WebrtcAgentJoin}, 60},
        {AvatarPersonStart, "avatar.person_start", S::Webrtc, {WebrtcStack, KeysLiveAvatar}, 45},
        {PortsCleanup, "ports.cleanup", S::Teardown, {}, 10},
    }};
    return table;
}

const CheckEntry &entry(DiagCheckID id)
{
    // The id must be a real enumerator, as its value goes straight in as the index.
    return entries()[static_cast<size_t>(id)];
}

} // namespace

const QList<DiagCheckID> &allChecks()
{
    // Filled on the first call, in table order, and kept for the life of the program, so callers
    // may hold on to the reference.
    static const QList<DiagCheckID> list = [] {
        QList<DiagCheckID> out;
        for (const auto &e : entries())
            out.append(e.id);
        return out;
    }();
    return list;
}

std::optional<DiagCheckID> checkFromRawValue(QStringView raw)
{
    for (const auto &e : entries()) {
        // The match is exact and case-sensitive: "openai.http" finds OpenaiHTTP, while
        // "OpenAI.http" runs through all rows and gives nullopt.
        if (raw == QLatin1StringView(e.rawValue))
            return e.id;
    }
    return std::nullopt;
}

QString rawValue(DiagCheckID id)
{
    return QString::fromLatin1(entry(id).rawValue);
}

QString title(DiagCheckID id, const Endpoints &ep)
{
    // There is no default case, so a compiler with switch warnings on can point out an enumerator
    // left without a title. The empty string after the switch is for values outside the enum.
    switch (id) {
    case UpdateHost: return ep.downloadHost() + QStringLiteral(" release check");
    case KeysEnv: return QStringLiteral("Application Support keys");
    case OpenaiHTTP: return QStringLiteral("OpenAI REST");
    case OpenRouterHTTP: return QStringLiteral("OpenRouter");
    case GatewayStart: return QStringLiteral("Duvo gateway start");
    case GatewayHealth: return QStringLiteral("Gateway /health");
    case Database: return QStringLiteral("Database / store");
    case QueryBasic: return QStringLiteral("Basic chat query");
    case VoiceWS: return QStringLiteral("Voice Realtime WebSocket");
    case KeysLiveAvatar: return QStringLiteral("LiveAvatar key present");
    case LiveAvatarHTTP: return QStringLiteral("LiveAvatar API token");
    case LiveAvatarStart: return QStringLiteral("LiveAvatar session start");
    case LiveAvatarSpeakSession: return QStringLiteral("LiveAvatar speak WebSocket");
    case HeyGenSignaling: return QStringLiteral("HeyGen speak signaling");
    case WebrtcStack: return QStringLiteral("WebRTC stack start");
    case WebrtcSFUTCP: return QStringLiteral("LiveKit SFU TCP :7880");
    case WebrtcReadyDetail: return QStringLiteral("WebRTC /voice/ready flags");
    case WebrtcListRooms: return QStringLiteral("LiveKit list rooms API");
    case WebrtcVoiceREST: return QStringLiteral("WebRTC voice REST (basic)");
    case WebrtcCreateVerify: return QStringLiteral("Create room + list verify");
    case WebrtcClientSequence: return QStringLiteral("Plen client room sequence");
    case WebrtcClientJoin: return QStringLiteral("LiveKit client Room.connect");
    case WebrtcAgentJoin: return QStringLiteral("Client-first agent join");
    case WebrtcMediaStats: return QStringLiteral("WebRTC media bitrate stats");
    case WebrtcTextMessage: return QStringLiteral("WebRTC text_message (1200 clip)");
    case AvatarPersonStart: return QStringLiteral("Person avatar bootstrap via voice agent");
    case PortsCleanup: return QStringLiteral("VELK ports teardown");
    }
    return {};
}

QString blurb(DiagCheckID id, const Endpoints &ep)
{
    // Apart from the endpoint hosts and the secrets path, these are fixed texts. The ports and
    // paths in them aren't taken from any setting, so a check whose port or path changes needs its
    // line changed too.
    switch (id) {
    case UpdateHost:
        return QStringLiteral("GET https://") + ep.downloadHost()
            + QStringLiteral("/downloads/latest.json vs running Diags version/build");
    // The path is worked out at each call, so the blurb names the secrets file's location on this
    // platform.
    case KeysEnv: return QStringLiteral("OPENAI_API_KEY / OPENROUTER_API_KEY in ") + secretsFileDisplayPath();
    case OpenaiHTTP: return QStringLiteral("GET https://") + ep.openAIHost() + QStringLiteral("/v1/models");
    case OpenRouterHTTP: return QStringLiteral("OpenRouter /key and gateway openrouter-key/check");
    case GatewayStart: return QStringLiteral("LocalGatewayManager.ensureRunning (monorepo or bundled)");
    case GatewayHealth: return QStringLiteral("GET http://127.0.0.1:8741/health");
    case Database: return QStringLiteral("GET /v1/store/status (mirrors Plen databaseReady)");
    case QueryBasic: return QStringLiteral("One short OpenRouter chat completion");
    case VoiceWS: return QStringLiteral("Realtime WebSocket text round-trip (no mic)");
    case KeysLiveAvatar:
        return QStringLiteral("HEYGEN_API_KEY (LiveAvatar) — skip if unused; needed for Person avatar");
    case LiveAvatarHTTP:
        return QStringLiteral("POST https://") + ep.liveAvatarApiHost()
            + QStringLiteral("/v1/sessions/token (sandbox LITE)");
    case LiveAvatarStart: return QStringLiteral("POST token + /sessions/start; validate livekit_url + ws_url");
    case LiveAvatarSpeakSession:
        return QStringLiteral("Session-authenticated speak WSS (session.state_updated connected)");
    case HeyGenSignaling:
        return QStringLiteral("TCP + WSS to ") + ep.avatarSignalingHost() + QStringLiteral(" (corp proxy / Blue Coat)");
    case WebrtcStack: return QStringLiteral("Start LiveKit SFU + voice agent; require GET /voice/ready");
    case WebrtcSFUTCP: return QStringLiteral("TCP connect to 127.0.0.1:7880 (SFU listening)");
    case WebrtcReadyDetail: return QStringLiteral("All ready flags true; log full /voice/ready JSON");
    case WebrtcListRooms: return QStringLiteral("GET /voice/rooms — LiveKit API credentials must work");
    case WebrtcVoiceREST: return QStringLiteral("POST rooms + tokens + sessions/start (error body on fail)");
    case WebrtcCreateVerify: return QStringLiteral("Create room then confirm it appears in GET /voice/rooms");
    case WebrtcClientSequence:
        return QStringLiteral("Plen VELK order: create → token → sessions/start → list → delete");
    case WebrtcClientJoin: return QStringLiteral("Same SDK as Plen: create → token → Room.connect → disconnect");
    case WebrtcAgentJoin: return QStringLiteral("Plen path: Room.connect → sessions/start → wait for remote agent");
    case WebrtcMediaStats: return QStringLiteral("After agent join: reportStatistics → assert ↑ or ↓ bps > 0");
    case WebrtcTextMessage: return QStringLiteral("Publish short + oversized text_message (GPT-Rusk); expect clip ack");
    case AvatarPersonStart: return QStringLiteral("sessions/start avatar_mode=heygen → avatar_ready or agent_error");
    case PortsCleanup:
        return QStringLiteral(
            "Stop gateway/SFU/agent; free 8741/7880/8081; verify no LISTEN left (stops concurrent Plen Duvo too)");
    }
    return {};
}

DiagSection section(DiagCheckID id)
{
    return entry(id).section;
}

const QList<DiagCheckID> &requiresPass(DiagCheckID id)
{
    // Returns the row's own list, which lives as long as the table. It isn't expanded: for
    // WebrtcVoiceREST it holds WebrtcStack and WebrtcListRooms, but not the WebrtcSFUTCP that
    // WebrtcListRooms needs in turn.
    return entry(id).prerequisites;
}

int timeoutSeconds(DiagCheckID id)
{
    return entry(id).timeout;
}

QList<QUrl> outsideAddresses(DiagCheckID id, const Endpoints &endpoints)
{
    // Gives the whole configured address, not just the host that titles and blurbs show. Checks
    // sharing a service share a case, so OpenaiHTTP and VoiceWS both give openAIApi. Unlike the
    // text switches, this one has a default: a new check gets an empty list, without a compiler
    // warning, until it is given a case.
    switch (id) {
    case DiagCheckID::UpdateHost: return {endpoints.downloadSite};
    case DiagCheckID::OpenaiHTTP:
    case DiagCheckID::VoiceWS: return {endpoints.openAIApi};
    case DiagCheckID::OpenRouterHTTP:
    case DiagCheckID::QueryBasic: return {endpoints.openRouterApi};
    // The speak session's socket goes to an address the session names, of
    // the same scheme as the API's.
    case DiagCheckID::LiveAvatarHTTP:
    case DiagCheckID::LiveAvatarStart:
    case DiagCheckID::LiveAvatarSpeakSession: return {endpoints.liveAvatarApi};
    case DiagCheckID::HeyGenSignaling: return {endpoints.avatarSignaling};
    default: return {};
    }
}

int catalogueIndex(DiagCheckID id)
{
    // The same number entry() uses as the row, and so the check's position in allChecks(): KeysEnv
    // gives 1 and PortsCleanup, the last row, gives 26.
    return static_cast<int>(id);
}

const QList<DiagSection> &allSections()
{
    // Written out by hand, not derived from the enum. sectionFromRawValue() searches just this
    // list, so a section left out of it can't be read back from its text.
    static const QList<DiagSection> list{DiagSection::KeysAuth,   DiagSection::GatewayDatabase, DiagSection::Voice,
                                         DiagSection::LiveAvatar, DiagSection::Webrtc,          DiagSection::Teardown};
    return list;
}

QString rawValue(DiagSection s)
{
    // sectionFromRawValue() compares against these texts, so each must differ from the others, and
    // changing one makes text saved under the old spelling unreadable.
    switch (s) {
    case DiagSection::KeysAuth: return QStringLiteral("keysAuth");
    case DiagSection::GatewayDatabase: return QStringLiteral("gatewayDatabase");
    case DiagSection::Voice: return QStringLiteral("voice");
    case DiagSection::LiveAvatar: return QStringLiteral("liveAvatar");
    case DiagSection::Webrtc: return QStringLiteral("webrtc");
    case DiagSection::Teardown: return QStringLiteral("teardown");
    }
    return {};
}

std::optional<DiagSection> sectionFromRawValue(QStringView raw)
{
    // Reuses rawValue(), so the two directions can't drift apart. Each listed section has a
    // non-empty text, so empty input gives nullopt like any unknown text.
    for (DiagSection s : allSections()) {
        if (raw == rawValue(s))
            return s;
    }
    return std::nullopt;
}

const QList<DiagCheckID> &checks(DiagSection s)
{
    // The section's enum value is the index here, so the size must cover every DiagSection; a
    // seventh section needs a 7. Within a section the checks keep their table order: KeysAuth gets
    // UpdateHost, KeysEnv, OpenaiHTTP and OpenRouterHTTP. A section without rows would get an
    // empty list.
    static const std::array<QList<DiagCheckID>, 6> bySection = [] {
        std::array<QList<DiagCheckID>, 6> out;
        for (const auto &e : entries())
            out[static_cast<size_t>(e.section)].append(e.id);
        return out;
    }();
    return bySection[static_cast<size_t>(s)];
}

const QList<DiagStatus> &allStatuses()
{
    // Also kept by hand: statusFromRawValue() can return no status that is missing here.
    static const QList<DiagStatus> list{DiagStatus::Idle, DiagStatus::Running, DiagStatus::Pass, DiagStatus::Fail,
                                        DiagStatus::Skip};
    return list;
}

QString rawValue(DiagStatus s)
{
    switch (s) {
    // These lower-case texts are the ones statusFromRawValue() accepts, so both directions change
    // together when one is edited.
    case DiagStatus::Idle: return QStringLiteral("idle");
    case DiagStatus::Running: return QStringLiteral("running");
    case DiagStatus::Pass: return QStringLiteral("pass");
    case DiagStatus::Fail: return QStringLiteral("fail");
    case DiagStatus::Skip: return QStringLiteral("skip");
    }
    return {};
}

std::optional<DiagStatus> statusFromRawValue(QStringView raw)
{
    for (DiagStatus s : allStatuses()) {
        // Exact match again: "pass" gives Pass, while "Pass" or an empty text gives nullopt.
        if (raw == rawValue(s))
            return s;
    }
    return std::nullopt;
}

DiagResult DiagResult::notRun(DiagCheckID id)
{
    // The starting result for a check that has no outcome yet: Idle, with an empty text and an
    // unset optional in the last two places. The values are given by position, so they must follow
    // the order DiagResult expects.
    return DiagResult{id, DiagStatus::Idle, QStringLiteral("Not run"), QString(), std::nullopt};
}

} // namespace velk
