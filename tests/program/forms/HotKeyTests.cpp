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

// Every key name the settings read has a key for the editor and an X key symbol, so a
// stored combination can be shown, kept and grabbed (the keypad keys included).
TEST(HotKeyTest, EveryKeyTheSettingsAcceptHasAKeyAndASymbol) {
    test::WidgetApp();
    int accepted = 0;
    for (int code = 1; code < 256; ++code) {
        const auto s = static_cast<TShortCut>(scCtrl | code);
        const QString text = ShortCutToText(s);
        if (text.isEmpty())
            continue;
        ++accepted;
        SCOPED_TRACE(text.toStdString());
        EXPECT_EQ(TextToShortCut(text), s);
        EXPECT_NE(ShortCutKeySym(s), 0u);
        EXPECT_FALSE(ShortCutToKeySequence(s).isEmpty());
        EXPECT_EQ(KeySequenceToShortCut(ShortCutToKeySequence(s)), s);
    }
    EXPECT_GT(accepted, 90);
    EXPECT_EQ(ShortCutKeySym(TextToShortCut("Ctrl+Num 5")), 0xffb5u);
    // The main block's 5 and the keypad's 5 stay apart.
    EXPECT_NE(KeySequenceToShortCut(QKeySequence(Qt::CTRL | Qt::Key_5)),
              TextToShortCut("Ctrl+Num 5"));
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
    for (const char* text : {"Ctrl+Num 5", "Alt+Num +", "Ctrl+Num Del", "Shift+NumLock"})
        EXPECT_TRUE(first.Register(TextToShortCut(text))) << text;
}

} // namespace
} // namespace skv
