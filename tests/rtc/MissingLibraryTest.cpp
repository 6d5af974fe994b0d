#include "CoreRoom.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace velk::rtc;

TEST(MissingLibrary, EveryConnectFailsWithOneDetailNamingTheInstallCommand)
{
    CoreRoom::Settings settings;
    settings.library.core = velk::test::testHome() + "/nowhere/rtc-node.linux-x64-gnu.node";
    CoreRoomFactory factory(settings);

    std::unique_ptr<Room> first = factory.createRoom();
    auto out = velk::test::outcomeOf(first->connect("ws://127.0.0.1:1", "token", ConnectOptions{}));
    ASSERT_TRUE(out.threw<RoomError>());
    EXPECT_EQ(out.what,
              "Room client library not found at " + settings.library.core
                  + " — install it with scripts/install-deps.sh");
    EXPECT_EQ(first->connectionState(), ConnectionState::Disconnected);

    // Loading is tried once; the next room fails the same way.
    std::unique_ptr<Room> second = factory.createRoom();
    auto again = velk::test::outcomeOf(second->connect("ws://127.0.0.1:1", "token", ConnectOptions{}));
    EXPECT_EQ(again.what, out.what);
}

TEST(MissingLibrary, LoadFailuresNameWhatFailedAndTheInstallCommand)
{
    const QString folder = velk::test::testHome() + "/libs";
    QDir().mkpath(folder);
    const QString garbage = folder + "/rtc-node.linux-x64-gnu.node";
    QFile file(garbage);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("not a shared library");
    file.close();
    const CoreLibraryPaths defaults = CoreLibraryPaths::defaults();

    struct Case {
        const char *what;
        CoreLibraryPaths paths;
        QString detailStart;
    };
    const Case cases[] = {
        {"no core file", {folder + "/missing.node", defaults.napiStub}, "Room client library not found at " + folder},
        {"a file that is no library",
         {garbage, defaults.napiStub},
         "Room client library could not be loaded: " + garbage},
        {"no stub", {defaults.core, folder + "/missing-stub.so"}, "Room client library could not be loaded: " + folder},
        {"a library without the core's interface",
         {defaults.napiStub, defaults.napiStub},
         "Room client library at " + defaults.napiStub + " lacks its C interface"},
    };
    for (const Case &c : cases) {
        auto loaded = loadCoreLibrary(c.paths);
        ASSERT_TRUE(std::holds_alternative<QString>(loaded)) << c.what;
        const QString detail = std::get<QString>(loaded);
        EXPECT_TRUE(detail.startsWith(c.detailStart)) << c.what << ": " << detail.toStdString();
        EXPECT_TRUE(detail.endsWith(" — install it with scripts/install-deps.sh")) << c.what;
        EXPECT_FALSE(detail.contains('\n')) << c.what;
    }
}
