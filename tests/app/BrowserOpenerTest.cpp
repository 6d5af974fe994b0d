// The browser opener is a child of the app like any other: it gets the
// proxy variables the app was started with, and the address as one argument.
#include "app/BrowserOpener.h"

#include "common/ProxyEnvironment.h"

#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace velk;
using namespace std::chrono_literals;

TEST(BrowserOpener, TheDesktopsOpenerGetsTheAddressAndTheProxySettingsTheAppWasStartedWith)
{
    QTemporaryDir bin;
    ASSERT_TRUE(bin.isValid());
    const QString record = bin.filePath(QStringLiteral("opened"));
    {
        // A stand-in for the desktop's opener that writes down what it got.
        QFile opener(bin.filePath(QStringLiteral("xdg-open")));
        ASSERT_TRUE(opener.open(QIODevice::WriteOnly));
        opener.write("#!/bin/sh\n{ printf '%s|' \"$#\" \"$1\"; printf '%s|%s|%s\\n' \"${https_proxy-unset}\" "
                     "\"${NO_PROXY-unset}\" \"${http_proxy-unset}\"; } > \"$0.tmp\"\n"
                     "mv \"$0.tmp\" \""
                     + record.toUtf8() + "\"\n");
        opener.close();
        opener.setPermissions(opener.permissions() | QFileDevice::ExeOwner);
    }
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", bin.path().toUtf8() + ':' + path);
    const std::optional<ProxyEnvironment> saved = installProxyEnvironment(ProxyEnvironment(
        ProxyEnvironment::Variables{{QStringLiteral("https_proxy"), QStringLiteral("http://proxy.corp:3128")},
                                    {QStringLiteral("NO_PROXY"), QStringLiteral("localhost,127.0.0.1")}}));

    openInBrowser(QUrl(QStringLiteral("https://www.velk.ai/#download")));
    const bool opened = test::spinUntil([&] { return QFile::exists(record); }, 10s);

    installProxyEnvironment(saved);
    qputenv("PATH", path);
    ASSERT_TRUE(opened);
    QFile written(record);
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    EXPECT_EQ(written.readAll(),
              QByteArray("1|https://www.velk.ai/#download|http://proxy.corp:3128|localhost,127.0.0.1|unset\n"));
}
