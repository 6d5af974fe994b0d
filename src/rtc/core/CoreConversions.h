#pragma once

#include "CoreClient.h"
#include "rtc/RoomTypes.h"

#include <string>

namespace velk::rtc {

// The core's texts and track messages as the room's own types.

inline QString text(const std::string &s)
{
    return QString::fromStdString(s);
}

inline TrackKind kindOf(proto::TrackKind kind)
{
    switch (kind) {
    case proto::KIND_AUDIO: return TrackKind::Audio;
    case proto::KIND_VIDEO: return TrackKind::Video;
    default: return TrackKind::Unknown;
    }
}

inline TrackPublication publicationOf(const proto::TrackPublicationInfo &info)
{
    return TrackPublication{text(info.sid()), text(info.name()), kindOf(info.kind()), std::nullopt};
}

} // namespace velk::rtc
