#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <memory>

namespace velk::test {

// The test SFU (tests/fixtures/sfu) as a child process on an ephemeral
// loopback port; stopped when the handle goes.
class TestSfuProcess {
public:
    TestSfuProcess();
    ~TestSfuProcess();
    bool isRunning() const { return m_port != 0; }
    quint16 port() const { return m_port; }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1").arg(m_port); }
    QString errors() const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    quint16 m_port = 0;
};

// The official Node client as the other participant (tests/rtc/peer/peer.js),
// with the lines it printed.
class NodePeer {
public:
    NodePeer(const QString &url, const QString &room, const QString &identity, const QString &client);
    ~NodePeer();

    // Waits until a line starting with `prefix` was printed; returns it, or an empty text.
    QString waitForLine(const QString &prefix, std::chrono::milliseconds limit = std::chrono::seconds(15));
    bool hasLine(const QString &line) const;
    // The token it made for the client under test (after "TOKEN").
    QString clientToken();
    // Leaves the room and ends.
    void stop();
    QString errors() const;

private:
    void readLines();

    QProcess m_process;
    QByteArray m_partial;
    QStringList m_lines;
};

} // namespace velk::test
