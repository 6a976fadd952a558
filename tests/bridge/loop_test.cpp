// The loop's wait with real shells on real terminals, in each form of the
// system's wait set: what wakes it (output, a shell's end, the time asked
// for), what does not (terminals while they are not waited on), and the
// bound it keeps for what cannot join the wait.
#include "bridge/loop.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/clock.h"
#include "platform/posix/pty_posix.h"
#include "support/wait_kinds.h"

namespace {

constexpr int answer_ms = 10000;  // generous: a shell answers long before

struct shell {
  pty_process proc;
  shell() { EXPECT_EQ(pty_spawn(proc, nullptr), 0); }
  ~shell() {
    pty_kill(proc);
    pty_close(proc);
    (void)pty_wait_closed(answer_ms);
  }
  void type(const std::string& text) {
    ASSERT_EQ(pty_write_all(proc, text.data(), text.size()), 0);
  }
};

class Loop : public ::testing::TestWithParam<wait_kind> {
 protected:
  void SetUp() override { ASSERT_EQ(loop_open(loop_, 2, GetParam()), 0); }
  // One wait as a pass makes it, with terminals waited on or not; true when
  // something ended it before `limit_ms`.
  bool wait(int limit_ms, bool terminals = true) {
    uint32_t ready = 0;
    uint32_t system_bits = 0;
    int error = 0;
    int r = loop_wait(loop_, 0, terminals, limit_ms, ready, system_bits, error);
    while (r == wait_interrupted)
      r = loop_wait(loop_, 0, terminals, limit_ms, ready, system_bits, error);
    EXPECT_EQ(r, 0) << error;
    return loop_.found_count > 0;
  }
  bridge_loop loop_;
};

TEST_P(Loop, OutputWakesTheWaitAndOnlyItsTerminalIsDue) {
  shell quiet;
  shell talking;
  loop_add_terminal(loop_, 0, quiet.proc);
  loop_add_terminal(loop_, 1, talking.proc);
  talking.type("echo hi\n");
  ASSERT_TRUE(wait(answer_ms));
  EXPECT_TRUE(loop_output_due(loop_, 1));
  EXPECT_FALSE(loop_output_due(loop_, 0));
  EXPECT_EQ(loop_end_seen(loop_, 1), loop_end::quiet);
}

TEST_P(Loop, AShellThatEndsWakesTheWaitWithItsEnd) {
  shell sh;
  if (pty_end_handle(sh.proc) == wait_none) GTEST_SKIP() << "no process descriptors here";
  loop_add_terminal(loop_, 0, sh.proc);
  sh.type("exit 3\n");
  // Its terminal hangs up first; the pass that reads it learns the hang-up
  // and asks for changes only, and then only the shell's end is left to wake
  // the loop: no wait may run out its whole time.
  const int64_t start = monotonic_ms();
  bool ended = false;
  for (int passes = 0; passes < 20 && !ended; ++passes) {
    ASSERT_TRUE(wait(answer_ms)) << "a wait ran out its time";
    ended = loop_end_seen(loop_, 0) == loop_end::ended;
    uint8_t buf[256];
    if (loop_output_due(loop_, 0) && pty_read(sh.proc, buf, sizeof buf) < 0)
      loop_update_terminal(loop_, 0, false, true);
  }
  EXPECT_TRUE(ended);
  EXPECT_LT(monotonic_ms() - start, answer_ms);
  int code = 0;
  EXPECT_EQ(pty_try_reap(sh.proc, code), 1);
  EXPECT_EQ(code, 3);
  loop_remove_terminal(loop_, 0);
}

TEST_P(Loop, TerminalsThatBecomeReadyWhileNotWaitedOnAreHeldBackUntilTheyAre) {
  shell sh;
  loop_add_terminal(loop_, 0, sh.proc);
  sh.type("echo hi\n");
  // The first wait without terminals still ends for the ready one, which is
  // then taken out: the waits after it no longer wake for it.
  ASSERT_TRUE(wait(answer_ms, false));
  EXPECT_EQ(loop_.parked, 1u);
  EXPECT_FALSE(wait(50, false));
  EXPECT_FALSE(wait(50, false));
  // Waited on again, it is back in the wait and still ready.
  ASSERT_TRUE(wait(answer_ms, true));
  EXPECT_EQ(loop_.parked, 0u);
  EXPECT_TRUE(loop_output_due(loop_, 0));
}

TEST_P(Loop, TheTimeAskedForEndsTheWaitAndAnUnwaitableTerminalBoundsIt) {
  // Nothing in the wait: the time asked for ends it, not the limit.
  int64_t start = monotonic_ms();
  loop_wake_by(loop_, start + 20);
  EXPECT_FALSE(wait(answer_ms));
  EXPECT_LT(monotonic_ms() - start, answer_ms / 2);
  // The time is asked for anew on each pass: with none asked, the limit.
  start = monotonic_ms();
  EXPECT_FALSE(wait(30));
  EXPECT_GE(monotonic_ms() - start, 20);
  // A terminal whose ends cannot join the wait (as on Windows) is looked at
  // within the loop's tick, whatever the limit.
  pty_process unwaitable{};
  loop_add_terminal(loop_, 0, unwaitable);
  EXPECT_GT(loop_.unwaited, 0u);
  start = monotonic_ms();
  EXPECT_FALSE(wait(answer_ms));
  EXPECT_LT(monotonic_ms() - start, answer_ms / 2);
  EXPECT_TRUE(loop_output_due(loop_, 0));
  EXPECT_EQ(loop_end_seen(loop_, 0), loop_end::unknown);
  loop_remove_terminal(loop_, 0);
  EXPECT_EQ(loop_.unwaited, 0u);
}

TEST_P(Loop, ARestingTerminalIsNotDueUntilItsRestEndsAndThenIsStillReady) {
  shell sh;
  loop_add_terminal(loop_, 0, sh.proc);
  sh.type("echo hi\n");
  ASSERT_TRUE(wait(answer_ms));
  ASSERT_TRUE(loop_output_due(loop_, 0));
  // Resting for 300 ms, its output neither wakes the wait nor is due...
  const int64_t start = monotonic_us();
  loop_rest_terminal(loop_, 0, start + 300000);
  EXPECT_FALSE(loop_output_due(loop_, 0));
  EXPECT_FALSE(wait(100));
  EXPECT_FALSE(loop_output_due(loop_, 0));
  // ...and the end of the rest ends a longer wait, within the millisecond it
  // falls in, with the output that waited meanwhile due in the pass that
  // wait begins, not one pass later.
  EXPECT_TRUE(wait(answer_ms));
  EXPECT_GE(monotonic_us() - start, 300000);
  EXPECT_LT(monotonic_us() - start, int64_t{answer_ms} * 1000 / 2);
  EXPECT_TRUE(loop_output_due(loop_, 0));
  // Rested again in that pass, it stays out of the wait, its output unread
  // and not due, until that rest ends too.
  loop_rest_terminal(loop_, 0, monotonic_us() + 200000);
  EXPECT_FALSE(loop_output_due(loop_, 0));
  EXPECT_FALSE(wait(100));
  EXPECT_FALSE(loop_output_due(loop_, 0));
  EXPECT_TRUE(wait(answer_ms));
  EXPECT_TRUE(loop_output_due(loop_, 0));
  EXPECT_EQ(loop_.rest_count, 1u);
  // A terminal removed while it rests is not put back by its rest's end, and
  // its slot can rest again without being listed twice.
  loop_rest_terminal(loop_, 0, monotonic_us() + 1000);
  loop_remove_terminal(loop_, 0);
  loop_add_terminal(loop_, 0, sh.proc);
  loop_rest_terminal(loop_, 0, monotonic_us() + 1000);
  EXPECT_EQ(loop_.rest_count, 1u);
  EXPECT_TRUE(wait(answer_ms));
  EXPECT_TRUE(loop_output_due(loop_, 0));
  // What the rest's end made due holds for that pass only: once the output
  // is taken, the next wait finds nothing due.
  char buf[4096];
  for (int i = 0; i < 50 && pty_output_available(sh.proc) > 0; ++i)
    (void)pty_read(sh.proc, buf, sizeof buf);
  EXPECT_FALSE(wait(50));
  EXPECT_FALSE(loop_output_due(loop_, 0));
}

// The slots the last wait found ready, and those in the loop but not in the
// wait, are sets the pass walks instead of the table: they follow each wait,
// the parking of terminals and their leaving the loop.
TEST_P(Loop, TheSetsOfReadyAndUnwatchedSlotsFollowTheWait) {
  shell quiet;
  shell talking;
  loop_add_terminal(loop_, 0, quiet.proc);
  loop_add_terminal(loop_, 1, talking.proc);
  EXPECT_FALSE(slot_bits_has(loop_.unwatched, 0));
  EXPECT_FALSE(slot_bits_has(loop_.unwatched, 1));
  talking.type("echo hi\n");
  // Found while terminals are not waited on: parked, so looked at.
  ASSERT_TRUE(wait(answer_ms, false));
  EXPECT_FALSE(slot_bits_has(loop_.ready_slots, 1));
  EXPECT_TRUE(slot_bits_has(loop_.unwatched, 1));
  EXPECT_EQ(loop_news_word(loop_, 0), uint64_t{2});
  // Back in the wait and found ready.
  ASSERT_TRUE(wait(answer_ms, true));
  EXPECT_TRUE(slot_bits_has(loop_.ready_slots, 1));
  EXPECT_FALSE(slot_bits_has(loop_.ready_slots, 0));
  EXPECT_FALSE(slot_bits_has(loop_.unwatched, 1));
  EXPECT_EQ(loop_news_word(loop_, 0), uint64_t{2});
  // Read dry, the next wait finds nothing and the set is empty again.
  uint8_t buf[4096];
  for (int tries = 0; tries < 100 && wait(20); ++tries)
    while (pty_read(talking.proc, buf, sizeof buf) > 0) {
    }
  EXPECT_EQ(loop_news_word(loop_, 0), uint64_t{0});
  // One that cannot join the wait is in the set until it leaves the loop.
  pty_process unwaitable{};
  loop_add_terminal(loop_, 0, unwaitable);
  EXPECT_TRUE(slot_bits_has(loop_.unwatched, 0));
  loop_remove_terminal(loop_, 0);
  EXPECT_FALSE(slot_bits_has(loop_.unwatched, 0));
  loop_remove_terminal(loop_, 1);
  // Before any wait the loop can tell nothing: every slot is news.
  bridge_loop fresh;
  ASSERT_EQ(loop_open(fresh, 2, GetParam()), 0);
  EXPECT_EQ(loop_news_word(fresh, 0), ~uint64_t{0});
}

INSTANTIATE_TEST_SUITE_P(Forms, Loop, ::testing::ValuesIn(test_support::wait_kinds()),
                         test_support::wait_kind_name);

// Adding, taking out and finding the next slot of a set, across words and
// up to its bounds.
TEST(SlotBits, NextFindsTheSlotsInOrderWithinTheBounds) {
  slot_bits bits;
  ASSERT_EQ(slot_bits_open(bits, 200), 0);
  for (uint32_t i : {0u, 63u, 64u, 127u, 128u, 199u, 250u}) slot_bits_add(bits, i);
  slot_bits_remove(bits, 127);
  struct next_case {
    uint32_t from, end, found;
  };
  const next_case cases[] = {
      {0, 200, 0},     {1, 200, 63}, {64, 200, 64},   {65, 200, 128},  {129, 200, 199},
      {200, 200, 200}, {1, 63, 63},  {1, 64, 63},     {65, 128, 128},  {65, 129, 128},
      {129, 199, 199}, {0, 300, 0},  {199, 300, 199}, {129, 150, 150},
  };
  for (const next_case& c : cases)
    EXPECT_EQ(slot_bits_next(bits, c.from, c.end), c.found) << c.from << " " << c.end;
  EXPECT_TRUE(slot_bits_has(bits, 199));
  EXPECT_FALSE(slot_bits_has(bits, 127));
  EXPECT_FALSE(slot_bits_has(bits, 250));  // beyond the set: never added
  // Cleared below a slot: the words up to the one holding it.
  slot_bits_clear(bits, 100);
  EXPECT_EQ(slot_bits_next(bits, 0, 200), 128u);
  slot_bits_clear(bits);
  EXPECT_EQ(slot_bits_next(bits, 0, 200), 200u);
}

}  // namespace
