// The stay-on-top hot key against a private X server: grabbed once, a second client's grab of
// the same combination reported as a conflict, free again after it is released.
#include "program/forms/HotKey.h"
#include "tests/support/PrivateXServer.h"
#include "tests/support/WidgetTestApp.h"

#include <gtest/gtest.h>

namespace skv {
namespace {

TEST(HotKeyTest, KeySequencesAndShortcutsConvertBothWays) {
    test::WidgetApp();
    const TShortCut cases[] = {0x407B /* Ctrl+F12 */, scShift | scAlt | 'K', scCtrl | '5',
                               scShift | 0x2E /* Delete */};
    for (TShortCut s : cases)
        EXPECT_EQ(KeySequenceToShortCut(ShortCutToKeySequence(s)), s) << s;
    EXPECT_EQ(ShortCutKeySym(0x407B), 0xffc9u); // F12
    EXPECT_EQ(ShortCutKeySym(scCtrl | 0xFE), 0u);
    EXPECT_EQ(KeySequenceToShortCut(QKeySequence()), 0);
}

TEST(HotKeyTest, NoKeyCountsAsRegisteredAndNoServerAsFailure) {
    test::WidgetApp();
    TStayOnTopHotKey none(QStringLiteral(":65000"));
    EXPECT_TRUE(none.Register(scCtrl)); // key code 0: nothing to grab
    EXPECT_FALSE(none.Registered());
    EXPECT_FALSE(none.Register(0x407B)); // no server on that display
}

TEST(HotKeyTest, SecondGrabOfTheSameCombinationIsAConflict) {
    test::WidgetApp();
    TPrivateXServer server;
    if (server.Display.isEmpty())
        GTEST_SKIP() << "Xvfb is not available";
    TStayOnTopHotKey first(server.Display), second(server.Display);
    ASSERT_TRUE(first.Register(0x407B));
    EXPECT_TRUE(first.Registered());
    EXPECT_FALSE(second.Register(0x407B));
    EXPECT_FALSE(second.Registered());
    EXPECT_TRUE(second.Register(scCtrl | scShift | 0x7B)); // another combination is free
    first.Unregister();
    EXPECT_TRUE(second.Register(0x407B));
}

} // namespace
} // namespace skv
