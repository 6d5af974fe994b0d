#pragma once

#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace velk::test {

// A self-signed certificate for 127.0.0.1, made with openssl into a
// temporary folder when the fixture is built; nothing is kept afterwards.
// Clients do not trust it unless a test asks for that with TrustedInTest.
class TlsFixture {
public:
    TlsFixture();
    // Also for these host names (as a server standing for outside hosts
    // behind a proxy presents it).
    explicit TlsFixture(const QStringList &hostNames);

    bool isReady() const { return !m_certificate.isNull() && !m_key.isNull(); }
    QString error() const { return m_error; }
    QSslCertificate certificate() const { return m_certificate; }
    // What a server presents: the certificate and its key.
    QSslConfiguration serverConfiguration() const;
    // The same as PEM files, for a server in another process.
    QString certificatePath() const;
    QString keyPath() const;

private:
    QTemporaryDir m_dir;
    QSslCertificate m_certificate;
    QSslKey m_key;
    QString m_error;
};

// While it lives, this process's default TLS configuration also trusts the
// certificate (as if a user had installed it); the old one comes back after.
class TrustedInTest {
public:
    explicit TrustedInTest(const QSslCertificate &certificate);
    ~TrustedInTest();
    TrustedInTest(const TrustedInTest &) = delete;
    TrustedInTest &operator=(const TrustedInTest &) = delete;

private:
    QSslConfiguration m_previous;
};

} // namespace velk::test
