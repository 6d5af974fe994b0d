#pragma once

#include "common/Cancellation.h"
#include "common/Http.h"
#include "common/ProbeResult.h"

#include <QString>
#include <QStringList>

#include <QCoroTask>

namespace velk {

// The probes of the gateway's voice-room REST interface: the room list, and
// two sequences that create a room, go through it the way a client does
// before joining, and delete it again. They follow the HTTP probe
// conventions of GatewayProbes.h: a reply that arrives always ends in a
// result, a failed transfer is thrown (and a room created before it is then
// left to the gateway).
namespace DiagProbes {

// The room list's probe result, with the listed room names in reply order.
struct VoiceRoomList : ProbeResult {
    QStringList names;

    bool operator==(const VoiceRoomList &) const = default;
};

// GET /voice/rooms: ok for any 200 JSON object; "rooms" that is not an array
// of objects counts as an empty list. A room's name is its string "name",
// else its string "room_name"; a room with neither is skipped. The log is the
// reply's first 1200 bytes.
QCoro::Task<VoiceRoomList> listVoiceRooms(QString baseURL, CancelToken token = {});

// Creates "diags-verify-XXXXXXXX", lists the rooms, deletes the room, and
// passes when the list held it.
QCoro::Task<ProbeResult> createRoomAndVerifyListed(QString baseURL, CancelToken token = {});

// Creates "diags-XXXXXXXX", asks for a participant token and starts a voice
// session in it, in the order a client does before it joins; with
// verifyListed, the room must also be listed after the creation and after
// the session start. The room is deleted before every result. The token
// never enters the log.
QCoro::Task<ProbeResult> plenClientRoomSequence(QString baseURL, bool verifyListed, CancelToken token = {});

// The judging half of listVoiceRooms.
VoiceRoomList judgeRoomList(const HttpReply &reply);

// A fresh room name: the prefix and the first eight upper-case hexadecimal
// digits of a new random UUID.
QString newRoomName(const QString &prefix);

} // namespace DiagProbes

} // namespace velk
