// Session events byte for byte: member order, optional members, literals and
// the buffer bounds; and output chunks of every length a step makes sent as
// one event each.
#include "bridge/events.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge/budget.h"
#include "bridge/sessions.h"
#include "session_harness.h"

namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

const char* const sid = "0b9f6c1e-2d3a-4c5b-8e7f-112233445566";

std::unique_ptr<pty_session> session(const char* todo, const char* block, session_state state) {
  auto s = std::make_unique<pty_session>();
  std::snprintf(s->session_id, sizeof s->session_id, "%s", sid);
  std::snprintf(s->todo_id, sizeof s->todo_id, "%s", todo);
  s->todo_id_len = std::strlen(todo);
  std::snprintf(s->block_id, sizeof s->block_id, "%s", block);
  s->block_id_len = std::strlen(block);
  s->state = state;
  s->pty.pid = 4242;
  return s;
}

template <size_t N, typename F>
std::string built(F&& build) {
  char buf[N];
  json_out out{buf, sizeof buf, 0};
  ptrdiff_t n = build(out);
  return n < 0 ? "<dropped>" : std::string(buf, static_cast<size_t>(n));
}

TEST(Events, SessionEventsWithAndWithoutTodoId) {
  auto plain = session("", "b1", session_state::running);
  auto todo = session("t-9", "b1", session_state::running);
  const std::string s = std::string(R"("sessionId":")") + sid + "\"";
  struct event_case {
    std::string got, want;
  };
  const event_case cases[] = {
      {built<event_run_started_size>(
           [&](json_out& o) { return event_run_started(o, *plain, true); }),
       R"({"type":"run_started",)" + s + R"(,"blockId":"b1","shellPid":4242,"created":true})"},
      {built<event_run_started_size>(
           [&](json_out& o) { return event_run_started(o, *todo, false); }),
       R"({"type":"run_started",)" + s +
           R"(,"todoId":"t-9","blockId":"b1","shellPid":4242,"created":false})"},
      {built<event_step_done_size>(
           [&](json_out& o) { return event_step_done(o, *plain, true, 0, false); }),
       R"({"type":"step_done",)" + s +
           R"(,"blockId":"b1","shellPid":4242,"exitCode":0,"timedOut":false,"truncated":false})"},
      {built<event_step_done_size>(
           [&](json_out& o) { return event_step_done(o, *todo, false, 0, true); }),
       R"({"type":"step_done",)" + s +
           R"(,"todoId":"t-9","blockId":"b1","shellPid":4242,"exitCode":null,"timedOut":true,"truncated":false})"},
      {built<event_step_done_size>(
           [&](json_out& o) { return event_step_done(o, *plain, true, -15, false); }),
       R"({"type":"step_done",)" + s +
           R"(,"blockId":"b1","shellPid":4242,"exitCode":-15,"timedOut":false,"truncated":false})"},
      {built<event_awaiting_size>([&](json_out& o) { return event_step_awaiting_input(o, *todo); }),
       R"({"type":"step_awaiting_input",)" + s +
           R"(,"todoId":"t-9","blockId":"b1","shellPid":4242,"passwordPrompt":false,"truncated":false})"},
      {built<event_exit_size>(
           [&](json_out& o) { return event_exit(o, *session("", "", session_state::idle), -9); }),
       R"({"type":"exit",)" + s + R"(,"code":-9})"},
      {built<event_exit_size>([&](json_out& o) { return event_exit(o, *todo, 3); }),
       R"({"type":"exit",)" + s + R"(,"todoId":"t-9","blockId":"b1","code":3})"},
      {built<event_ack_size>([&](json_out& o) { return event_ack(o, "r-1"); }),
       R"({"type":"ack","requestId":"r-1"})"},
  };
  for (const event_case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Events, TruncatedFlagFollowsThePolicy) {
  auto s = session("", "b", session_state::running);
  s->output.truncated = 1;
  EXPECT_NE(built<event_step_done_size>([&](json_out& o) {
              return event_step_done(o, *s, true, 0, false);
            }).find(R"("truncated":true})"),
            std::string::npos);
}

TEST(Events, OutputCarriesBlockIdOnlyWhileAStepRuns) {
  auto running = session("t", "b1", session_state::running);
  auto idle = session("t", "", session_state::idle);
  EXPECT_EQ(built<512>([&](json_out& o) { return event_output(o, *running, "aGk="); }),
            std::string(R"({"type":"output","sessionId":")") + sid +
                R"(","todoId":"t","blockId":"b1","data":"aGk="})");
  EXPECT_EQ(
      built<512>([&](json_out& o) { return event_output(o, *idle, "aGk="); }),
      std::string(R"({"type":"output","sessionId":")") + sid + R"(","todoId":"t","data":"aGk="})");
}

TEST(Events, ErrorsWithOptionalIdsAndTheirConsoleLine) {
  EXPECT_EQ(built<event_error_size>([](json_out& o) {
              return event_error(o, "", "", "MISSING_BLOCK_ID", "run requires blockId");
            }),
            R"({"type":"error","code":"MISSING_BLOCK_ID","message":"run requires blockId"})");
  EXPECT_EQ(
      built<event_error_size>([](json_out& o) {
        return event_error(o, "s", "b", "SESSION_BUSY", "session already running a step");
      }),
      R"({"type":"error","sessionId":"s","blockId":"b","code":"SESSION_BUSY","message":"session already running a step"})");
  EXPECT_EQ(
      built<event_error_size>([](json_out& o) {
        return event_request_error(o, "", "r1", "MISSING_SESSION_ID", "input requires sessionId");
      }),
      R"({"type":"error","requestId":"r1","code":"MISSING_SESSION_ID","message":"input requires sessionId"})");
  // Too long for its buffer: dropped, and no console line either.
  harness::bridge b(1);
  CaptureStderr();
  send_error(b.conn().events, "", "", "X", std::string(1100, 'm'));
  send_error(b.conn().events, "", "", "MISSING_BLOCK_ID", "run requires blockId");
  EXPECT_EQ(GetCapturedStderr(), "error MISSING_BLOCK_ID: run requires blockId\n");
  b.pass();
  ASSERT_EQ(b.count(), 1u);
  EXPECT_EQ(b.events()[0],
            R"({"type":"error","code":"MISSING_BLOCK_ID","message":"run requires blockId"})");
}

TEST(Events, FixedBuffersDropWhatDoesNotFit) {
  char small[40];
  json_out out{small, sizeof small, 0};
  EXPECT_EQ(event_run_started(out, *session("", "b", session_state::running), true), -1);
  // The longest ids still fit the session events' buffers.
  std::string id64(64, 'i');
  auto big = session(id64.c_str(), id64.c_str(), session_state::running);
  EXPECT_NE(built<event_step_done_size>([&](json_out& o) {
              return event_step_done(o, *big, true, -2147483647 - 1, false);
            }),
            "<dropped>");
  EXPECT_NE(
      built<event_run_started_size>([&](json_out& o) { return event_run_started(o, *big, true); }),
      "<dropped>");
}

TEST(Events, EveryChunkAStepMakesIsOneEventAndALongerOneGoesInPiecesInOrder) {
  harness::bridge b(1);
  auto s = session("", "b1", session_state::running);
  auto chunk_of = [](size_t n) {
    std::string chunk(n, '\0');
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(i * 7);
    return chunk;
  };
  // Up to the longest a step makes: its kept tail through the line limit.
  const size_t longest = step_line_copy_size(output_tail_size);
  for (size_t n : {size_t{1}, size_t{4096}, size_t{6141}, size_t{10000}, longest}) {
    const std::string chunk = chunk_of(n);
    send_output_event(b.conn().events, *s,
                      std::span(reinterpret_cast<const uint8_t*>(chunk.data()), n));
    b.pass();
    ASSERT_FALSE(b.events().empty());
    const std::string& e = b.events().back();
    EXPECT_EQ(harness::member(e, "data").size(), (n + 2) / 3 * 4) << n;
    EXPECT_EQ(harness::data_of(e), chunk) << n;
  }
  // Longer than the event buffer: no byte is lost, none comes twice, and
  // every piece but the last is whole groups of three.
  const std::string chunk = chunk_of(3 * longest + 2);
  const size_t before = b.count();
  send_output_event(b.conn().events, *s,
                    std::span(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size()));
  b.pass();
  ASSERT_GE(b.count() - before, 3u);
  std::string joined;
  for (size_t i = before; i < b.count(); ++i) {
    const std::string piece = harness::data_of(b.events()[i]);
    if (i + 1 < b.count()) {
      EXPECT_EQ(piece.size() % 3, 0u) << i;
    }
    joined += piece;
  }
  EXPECT_EQ(joined, chunk);
  const size_t after = b.count();
  send_output(b.conn().events, *s, {});
  b.pass();
  EXPECT_EQ(b.count(), after);
}

std::string pattern(size_t n, size_t seed) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>((i + seed) * 131 + 7);
  return bytes;
}

void output(const event_sink& sink, const pty_session& s, const std::string& bytes) {
  send_output(sink, s, std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(Events, GatheredOutputOfOneSessionIsOneEventWithItsBytesInOrder) {
  // Chunk sizes that leave each remainder of three before the next chunk.
  const std::vector<std::vector<size_t>> splits = {
      {1}, {1, 1}, {1, 1, 1, 1}, {2, 2, 2}, {4096, 1, 4095}, {5, 4096, 4096, 7}, {3, 3, 3}};
  auto s = session("t", "b1", session_state::running);
  harness::bridge b(1);
  for (const auto& split : splits) {
    std::string all;
    output_gather gather;
    output_gather_begin(b.conn().events, gather);
    for (size_t i = 0; i < split.size(); ++i) {
      const std::string chunk = pattern(split[i], i);
      all += chunk;
      output(b.conn().events, *s, chunk);
    }
    output_gather_end(b.conn().events);
    const size_t before = b.count();
    b.pass();
    ASSERT_EQ(b.count(), before + 1) << split.size();
    const std::string& e = b.events().back();
    EXPECT_EQ(e.rfind(std::string(R"({"type":"output","sessionId":")") + sid +
                          R"(","todoId":"t","blockId":"b1","data":")",
                      0),
              0u)
        << e.substr(0, 120);
    EXPECT_EQ(harness::data_of(e), all);
    EXPECT_EQ(e.back(), '}');
  }
}

TEST(Events, GatheringEndsBeforeAnythingElseAndAtItsBound) {
  auto running = session("", "b1", session_state::running);
  auto idle = session("", "", session_state::idle);
  harness::bridge b(1);
  output_gather gather;
  output_gather_begin(b.conn().events, gather);
  // Two chunks of a step, a step_done, idle output: three events in that order.
  output(b.conn().events, *running, "ab");
  output(b.conn().events, *running, "cd");
  send_step_done(b.conn().events, *running, true, 0, false);
  output(b.conn().events, *idle, "late");
  // Other members (idle now) make a new event; so does the bound.
  output(b.conn().events, *running, "x");
  const std::string big = pattern(output_gather_size + 5, 3);
  output(b.conn().events, *running, big);
  // The end of a step's output goes alone, after what was gathered.
  const std::string notice = "\n\n... [truncated 9 chars] ...\n\n";
  send_output_event(b.conn().events, *running,
                    std::span(reinterpret_cast<const uint8_t*>(notice.data()), notice.size()));
  output(b.conn().events, *running, "tail");
  output_gather_end(b.conn().events);
  b.pass();
  const std::vector<std::string>& e = b.events();
  ASSERT_EQ(e.size(), 7u);
  EXPECT_EQ(harness::data_of(e[0]), "abcd");
  EXPECT_NE(e[1].find(R"("type":"step_done")"), std::string::npos);
  EXPECT_EQ(harness::data_of(e[2]), "late");
  EXPECT_EQ(e[2].find("blockId"), std::string::npos);
  std::string first = "x";
  first.append(big, 0, output_gather_size - 1);
  EXPECT_EQ(harness::data_of(e[3]), first);
  EXPECT_EQ(harness::data_of(e[4]), big.substr(output_gather_size - 1));
  EXPECT_EQ(harness::data_of(e[5]), notice);
  EXPECT_EQ(harness::data_of(e[6]), "tail");
  EXPECT_NE(e[6].find(R"("blockId":"b1")"), std::string::npos);
  // Gathering has ended: each chunk is its own event again.
  output(b.conn().events, *running, "one");
  output(b.conn().events, *running, "two");
  b.pass();
  ASSERT_EQ(b.count(), 9u);
  EXPECT_EQ(harness::data_of(b.events()[7]), "one");
  EXPECT_EQ(harness::data_of(b.events()[8]), "two");
}

// Output gathered in one pass and kept for the next: the next pass's reads
// of the same session join it, another session's output or any other event
// sends it first, and while it is kept the room asked of the queue covers it.
TEST(Events, KeptOutputJoinsTheNextPassAndIsCountedInTheRoomAskedFor) {
  auto s = session("", "b1", session_state::running);
  auto other = session("", "b2", session_state::running);
  harness::bridge b(1);
  output_gather& gather = b.conn().gather;
  const event_sink& sink = b.conn().events;
  const size_t free_room = b.conn().ws.tx_cap;
  ASSERT_TRUE(sink_has_room(sink, free_room));
  output_gather_begin(b.conn().events, gather);
  output(sink, *s, "first pass,");
  // The read phase keeps it past the pass's end; the next pass begins again.
  gather.kept = true;
  b.pass();
  EXPECT_EQ(b.count(), 0u);
  EXPECT_FALSE(sink_has_room(sink, free_room));
  EXPECT_TRUE(sink_has_room(sink, free_room - event_output_queue_room(11)));
  output_gather_begin(b.conn().events, gather);
  output(sink, *s, "second pass");
  output(sink, *other, "b2");
  send_step_done(sink, *s, true, 0, false);
  output_gather_end(b.conn().events);
  b.pass();
  const std::vector<std::string>& e = b.events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(harness::data_of(e[0]), "first pass,second pass");
  EXPECT_EQ(harness::data_of(e[1]), "b2");
  EXPECT_NE(e[2].find(R"("type":"step_done")"), std::string::npos);
  EXPECT_TRUE(sink_has_room(sink, free_room));
}

}  // namespace
