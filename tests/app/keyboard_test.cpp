// Keys from scripts and from standard input.
#include "app/keyboard.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

TEST(ScriptedKeys, TimedKeysWaitFromTheirClockInOrder) {
    app::ScriptedKeys keys;
    keys.at(50, 'b');
    keys.at(10, 'a');
    EXPECT_FALSE(keys.peek(9));
    EXPECT_EQ(keys.next_scheduled(0), 10u);
    EXPECT_EQ(keys.peek(60), 'a');
    keys.take(60);
    EXPECT_EQ(keys.peek(60), 'b');
    keys.take(60);
    EXPECT_TRUE(keys.exhausted(60));
}

TEST(ScriptedKeys, RelativeKeyIsArmedByTheFirstKeyTest) {
    app::ScriptedKeys keys;
    keys.after_first_key_test(1000, '1');
    EXPECT_FALSE(keys.exhausted(0));
    EXPECT_EQ(keys.next_scheduled(0), pc::NEVER);
    keys.on_key_test(500);
    keys.on_key_test(700); // only the first one counts
    EXPECT_EQ(keys.next_scheduled(700), 1500u);
    EXPECT_EQ(keys.peek(1500), '1');
}

TEST(ScriptedKeys, ARelativeKeyCannotComeDuringAKeyWaitBeforeItIsArmed) {
    app::ScriptedKeys keys;
    keys.after_first_key_test(1000, '1');
    EXPECT_TRUE(keys.exhausted_in_key_wait(0)) << "a key wait makes no key test";
    EXPECT_FALSE(keys.exhausted(0));
    keys.on_key_test(500);
    EXPECT_FALSE(keys.exhausted_in_key_wait(500)) << "armed: it comes at 1500";
    keys.take(1500);
    EXPECT_TRUE(keys.exhausted_in_key_wait(1500));

    app::ScriptedKeys board;
    board.at(0, 'a');
    app::KeyMux mux;
    mux.add(board);
    mux.add(keys);
    EXPECT_FALSE(mux.exhausted_in_key_wait(0));
    mux.take(0);
    EXPECT_TRUE(mux.exhausted_in_key_wait(0));
}

TEST(TerminalKeys, PipedBytesArriveAsKeysAndEndOfInputEndsThem) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "r1", 2), 2);
    ::close(fds[1]);
    {
        app::TerminalKeys keys(fds[0]);
        EXPECT_EQ(keys.peek(0), 'r');
        keys.take(0);
        EXPECT_EQ(keys.peek(0), '1');
        keys.take(0);
        EXPECT_FALSE(keys.peek(0));
        EXPECT_TRUE(keys.exhausted(0));
    }
    ::close(fds[0]);
}

TEST(KeyMux, ServesScriptAndInputTogether) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    {
        app::ScriptedKeys script;
        script.at(100, 'r');
        app::TerminalKeys typed(fds[0]);
        app::KeyMux mux;
        mux.add(script);
        mux.add(typed);
        EXPECT_EQ(mux.peek(0), 'x');
        mux.take(0);
        EXPECT_FALSE(mux.peek(0));
        EXPECT_EQ(mux.next_scheduled(0), 100u);
        EXPECT_EQ(mux.peek(100), 'r');
        mux.take(100);
        EXPECT_FALSE(mux.exhausted(100)); // the pipe is still open
        ::close(fds[1]);
        EXPECT_TRUE(mux.exhausted(100));
    }
    ::close(fds[0]);
}

} // namespace
