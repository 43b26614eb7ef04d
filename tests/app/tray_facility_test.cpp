#include "platform/tray/tray.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fixtures.h"

namespace tolvane::platform {
namespace {

using test::waitFor;

TEST(ClickChannel, HandsAClickOnlyToAWaitingReceiver) {
    ClickChannel channel;
    EXPECT_FALSE(channel.offer(1));  // nobody waits: dropped, not queued

    std::optional<int> got;
    std::jthread receiver([&] { got = channel.wait(); });
    ASSERT_TRUE(waitFor([&] { return channel.receiverWaiting(); }));
    EXPECT_TRUE(channel.offer(2));
    EXPECT_FALSE(channel.offer(3));  // the receiver has not taken the first one yet, or is gone
    receiver.join();
    EXPECT_EQ(got, 2);
    EXPECT_FALSE(channel.offer(4));
}

TEST(ClickChannel, CloseWakesTheReceiverForGood) {
    ClickChannel channel;
    std::optional<int> got = 0;
    std::jthread receiver([&] { got = channel.wait(); });
    ASSERT_TRUE(waitFor([&] { return channel.receiverWaiting(); }));
    channel.close();
    receiver.join();
    EXPECT_EQ(got, std::nullopt);
    EXPECT_EQ(channel.wait(), std::nullopt);
    EXPECT_FALSE(channel.offer(1));
}

TEST(HeadlessTray, RunsReadyOffTheMainThreadAndExitsOnTheFirstQuit) {
    auto tray = makeHeadlessTray();
    std::atomic<int> exits = 0;
    std::thread::id readyThread;
    const auto mainThread = std::this_thread::get_id();
    std::jthread quitter([&] {
        EXPECT_TRUE(waitFor([&] { return tray->menu().size() == 2; }));
        tray->quit();
        tray->quit();  // later requests do nothing
    });
    tray->run(
        [&] {
            readyThread = std::this_thread::get_id();
            auto item = tray->addMenuItem("Status: Ready", "Server status");
            item.disable();
            tray->addSeparator();
        },
        [&] { exits++; });
    EXPECT_EQ(exits.load(), 1);
    EXPECT_NE(readyThread, mainThread);
    EXPECT_TRUE(tray->quitRequested());
    const auto menu = tray->menu();
    ASSERT_EQ(menu.size(), 2u);
    EXPECT_EQ(menu[0].title, "Status: Ready");
    EXPECT_EQ(menu[0].tooltip, "Server status");
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_TRUE(menu[1].separator);
}

TEST(HeadlessTray, QuitBeforeRunStillEndsTheLoop) {
    auto tray = makeHeadlessTray();
    tray->quit();
    bool exited = false;
    tray->run([] {}, [&] { exited = true; });
    EXPECT_TRUE(exited);
}

// The model alone, with the implementation's side of clicks open to the test.
class ModelTray : public Tray {
public:
    void run(std::function<void()>, std::function<void()>) override {}
    using Tray::deliverClick;

private:
    void quitRequestedOnce() override {}
};

TEST(TrayModel, SubmenusHoldTheirItemsOneLevelDeepAndAreNeverClicked) {
    ModelTray tray;
    auto top = tray.addMenuItem("Quit", "");
    auto speed = tray.addSubmenu("Download Speed", "");
    auto unlimited = tray.addMenuItem("Unlimited", "", speed.id());
    tray.addSeparator(speed.id());
    auto nested = tray.addSubmenu("Nested", "");
    // Parents that cannot hold entries put the entry at the top: a plain item, an id not
    // yet made, a submenu inside a submenu.
    auto underItem = tray.addMenuItem("a", "", top.id());
    auto underNothing = tray.addMenuItem("b", "", 99);
    auto deep = tray.addMenuItem("c", "", tray.addMenuItem("d", "", nested.id()).id());

    EXPECT_EQ(tray.item(unlimited.id()).parent, speed.id());
    EXPECT_EQ(tray.item(unlimited.id() + 1).parent, speed.id());
    EXPECT_TRUE(tray.item(unlimited.id() + 1).separator);
    for (const auto& item : {underItem, underNothing, deep}) EXPECT_EQ(tray.item(item.id()).parent, 0);
    EXPECT_TRUE(tray.item(speed.id()).submenu);

    std::optional<int> got;
    std::jthread receiver([&] { got = tray.clicks().wait(); });
    ASSERT_TRUE(waitFor([&] { return tray.clicks().receiverWaiting(); }));
    EXPECT_FALSE(tray.deliverClick(speed.id()));
    EXPECT_TRUE(tray.deliverClick(unlimited.id()));
    receiver.join();
    EXPECT_EQ(got, unlimited.id());
}

TEST(PngInsideIco, FindsTheImageAndRefusesBrokenContainers) {
    // A 22-byte header and directory entry, then 9 bytes starting with the PNG signature.
    const std::vector<std::uint8_t> ico = {0, 0, 1, 0, 1, 0, 22, 22, 0, 0, 1, 0, 32, 0, 9, 0, 0, 0, 22, 0, 0, 0,
                                           0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0};
    std::size_t offset = 0;
    std::size_t size = 0;
    ASSERT_TRUE(pngInsideIco(ico, offset, size));
    EXPECT_EQ(offset, 22u);
    EXPECT_EQ(size, 9u);

    auto broken = ico;
    broken[14] = 200;  // claims more bytes than there are
    EXPECT_FALSE(pngInsideIco(broken, offset, size));
    broken = ico;
    broken[18] = 0xff;  // offset past the end
    broken[21] = 0xff;
    EXPECT_FALSE(pngInsideIco(broken, offset, size));
    broken = ico;
    broken[23] = 'X';  // not a PNG
    EXPECT_FALSE(pngInsideIco(broken, offset, size));
    EXPECT_FALSE(pngInsideIco({}, offset, size));
}

}  // namespace
}  // namespace tolvane::platform
