#pragma once

#include <QString>

namespace velk {

// The per-user application-support folder "VELK" and the files in it.
class VELKAppSupport {
public:
    VELKAppSupport() = delete;

    // The folder, created (with any missing parents) on every read; a folder
    // that cannot be created is still returned.
    static QString directory();
    // directory() joined with one path component.
    static QString file(const QString &name);
};

} // namespace velk
