#include "CoreRoom.h"
#include "support/TestSupport.h"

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
    EXPECT_EQ(out.what, "Room client library not found at " + settings.library.core
                            + " — install it with scripts/install-deps.sh");
    EXPECT_EQ(first->connectionState(), ConnectionState::Disconnected);

    // Loading is tried once; the next room fails the same way.
    std::unique_ptr<Room> second = factory.createRoom();
    auto again = velk::test::outcomeOf(second->connect("ws://127.0.0.1:1", "token", ConnectOptions{}));
    EXPECT_EQ(again.what, out.what);
}
