#pragma once

#include <QString>

#include <optional>

namespace velk {

// The settings an earlier version kept the API keys in (organisation "VELK",
// application "VELK Diags"). Reading them never waits; neither does removing
// one, which QSettings would do for as long as another program holds the
// settings file's lock ("VELK Diags.conf.lock").
namespace legacysettings {

// The setting's string, or nothing when it is not set.
std::optional<QString> read(const QString &name);

// Removes the setting, unless another live program holds the settings file's
// lock at this moment: then the setting stays, to be removed by a later call
// (the next launch at the latest), and the result is false. Also true when
// there was nothing to remove.
bool removeWithoutWaiting(const QString &name);

} // namespace legacysettings

} // namespace velk
