#include "functions/router.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bridge/conn.h"
#include "functions/reply_capture.h"
#include "net/ws.h"
#include "support/test_support.h"
#include "support/utf8_check.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const std::string head = R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{)";
const std::string unknown_tail = ". Available: scan_tools, write_file_b64";

std::string failure(const std::string& ids, const std::string& error) {
  return head + ids + R"(,"success":false,"error":")" + error + "\"}}";
}

// Routes `payload` with the requestId the dispatcher would pass (its raw text).
std::vector<std::string> route(const std::string& payload, std::string_view request_id,
                               std::string* err = nullptr) {
  reply_capture capture;
  CaptureStderr();
  router_handle(capture.reply(), payload, request_id);
  std::string printed = GetCapturedStderr();
  if (err != nullptr) *err = printed;
  return capture.sent;
}

}  // namespace

TEST(Router, RoutingFailuresAreFailureResults) {
  struct row {
    const char* payload;
    std::string error;
  } rows[] = {
      {R"({"requestId":"r1"})", "FUNCTION_CALL_REQUEST_AGENT requires functionName"},
      {R"({"requestId":"r1","functionName":7})",
       "FUNCTION_CALL_REQUEST_AGENT requires functionName"},
      {R"({"requestId":"r1","functionName":"WRITE_FILE_B64"})",
       "Unknown function: WRITE_FILE_B64" + unknown_tail},
      {R"({"requestId":"r1","functionName":""})", "Unknown function: " + unknown_tail},
      // The name is quoted as raw text, its escapes still in place (and then
      // escaped once more as part of the message).
      {R"({"requestId":"r1","functionName":"a\"b"})", R"(Unknown function: a\\\"b)" + unknown_tail},
  };
  for (const row& r : rows) {
    std::string err;
    auto sent = route(r.payload, "r1", &err);
    ASSERT_EQ(sent.size(), 1u) << r.payload;
    EXPECT_EQ(sent[0], failure(R"("requestId":"r1")", r.error)) << r.payload;
    EXPECT_NE(err.find("function_call_error: "), std::string::npos) << r.payload;
  }
}

TEST(Router, UnknownFunctionMessageIsCutAt127Characters) {
  std::string name(300, 'n');
  std::string err;
  auto sent = route(R"({"requestId":"r","functionName":")" + name + "\"}", "r", &err);
  std::string message = ("Unknown function: " + name).substr(0, 127);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], failure(R"("requestId":"r")", message));
  EXPECT_EQ(err, "function_call_error: " + message + "\n");
}

// A long name of two-byte characters: wherever the 127-byte cut falls, the
// message ends on a character boundary, as long as it can be.
TEST(Router, UnknownFunctionMessageIsCutOnACharacterBoundary) {
  for (size_t lead : {0u, 1u, 2u, 3u}) {
    std::string name = std::string(lead, 'n');
    for (int i = 0; i < 100; ++i) name += "\xc3\xa9";
    std::string err;
    auto sent = route(R"({"requestId":"r","functionName":")" + name + "\"}", "r", &err);
    ASSERT_EQ(sent.size(), 1u);
    std::string full = "Unknown function: " + name;
    // The longest start of at most 127 bytes that ends on a boundary.
    size_t keep = 127;
    while ((static_cast<unsigned char>(full[keep]) & 0xC0) == 0x80) --keep;
    std::string message = full.substr(0, keep);
    EXPECT_TRUE(test_support::utf8_valid(sent[0])) << lead;
    EXPECT_EQ(sent[0], failure(R"("requestId":"r")", message)) << lead;
    EXPECT_EQ(err, "function_call_error: " + message + "\n") << lead;
  }
}

TEST(Router, AgentAndEdgeIdsAreEchoedAsStringsOfTheirRawText) {
  struct row {
    const char* members;
    const char* echoed;
  } rows[] = {
      {R"("agentId":7,"edgeId":"")", R"("requestId":"q","agentId":"7")"},
      {R"("agentId":"a-1","edgeId":"e\n2")", R"("requestId":"q","agentId":"a-1","edgeId":"e\\n2")"},
      {R"("edgeId":{"x":1})", R"("requestId":"q","edgeId":"{\"x\":1}")"},
      {R"("agentId":"","edgeId":null)", R"("requestId":"q","edgeId":"null")"},
  };
  for (const row& r : rows) {
    auto sent =
        route(std::string("{\"requestId\":\"q\",") + r.members + ",\"functionName\":\"x\"}", "q");
    ASSERT_EQ(sent.size(), 1u) << r.members;
    EXPECT_EQ(sent[0], failure(r.echoed, "Unknown function: x" + unknown_tail)) << r.members;
  }
}

TEST(Router, FailureThatDoesNotFitIsNotSentButStillPrinted) {
  function_ids ids{std::string_view(), {}, {}};
  std::string long_id(2000, 'r');
  ids.request_id = long_id;
  reply_capture capture;
  CaptureStderr();
  send_function_error(capture.reply(), ids, "write_file_b64: open failed");
  EXPECT_EQ(GetCapturedStderr(), "function_call_error: write_file_b64: open failed\n");
  EXPECT_TRUE(capture.sent.empty());

  // The largest failure that fits leaves one byte of the 1024 free.
  char buffer[router_error_size];
  json_out out{buffer, sizeof buffer, 0};
  const std::string bare = failure(R"("requestId":"")", "e");
  std::string id(router_error_size - 1 - bare.size(), 'r');
  ids.request_id = id;
  EXPECT_EQ(router_build_error(out, ids, "e"), static_cast<ptrdiff_t>(router_error_size - 1));
  id += 'r';
  ids.request_id = id;
  EXPECT_EQ(router_build_error(out, ids, "e"), -1);
}

TEST(Router, SuccessResultCopiesTheResultVerbatimAndAlwaysFitsItsCapacity) {
  // Control bytes in every id: each becomes the six-byte \u00xx escape.
  std::string controls(40, '\x01');
  function_ids ids{controls, controls, controls};
  std::string result = R"({"bytesWritten":2,"totalSize":2})";
  size_t capacity = router_result_capacity(ids, result.size());
  std::vector<char> buffer(capacity);
  json_out out{buffer.data(), capacity, 0};
  ptrdiff_t n = router_build_result(out, ids, result);
  ASSERT_GT(n, 0);
  std::string text(buffer.data(), static_cast<size_t>(n));
  EXPECT_EQ(text.substr(text.size() - result.size() - 2), result + "}}");

  reply_capture capture;
  CaptureStderr();
  send_function_result(capture.reply(), function_ids{"r9", "", "e"}, "{}");
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_EQ(capture.sent.size(), 1u);
  EXPECT_EQ(capture.sent[0],
            head + R"("requestId":"r9","edgeId":"e","success":true,"result":{}}})");
}

// The results leave through the bridge's sink: one encrypted binary frame
// per result, in the connection's transmit buffer.
class RouterOnBridge : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = std::make_unique<bridge_conn>(); }

  void open_channel() {
    ASSERT_EQ(ws_alloc_buffers(conn_->ws), 0);
    std::memset(conn_->ciphers.send.key, 9, sizeof conn_->ciphers.send.key);
    conn_->ciphers.send.has_key = 1;
    conn_->handshake_done = 1;
    receiver_ = conn_->ciphers.send;
  }

  // Unmasks and decrypts the frames queued so far.
  std::vector<std::string> queued() {
    std::vector<std::string> messages;
    const uint8_t* p = conn_->ws.tx_buf.get();
    const uint8_t* end = p + conn_->ws.tx_len;
    while (p < end) {
      EXPECT_EQ(p[0], 0x82);
      size_t len = p[1] & 0x7F;
      p += 2;
      if (len == 126) {
        len = static_cast<size_t>(p[0]) << 8 | p[1];
        p += 2;
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = len << 8 | p[i];
        p += 8;
      }
      const uint8_t* mask = p;
      p += 4;
      std::vector<uint8_t> sealed(p, p + len);
      for (size_t i = 0; i < len; ++i) sealed[i] ^= mask[i % 4];
      p += len;
      std::vector<uint8_t> plain(len);
      ptrdiff_t n = noise_decrypt(receiver_, plain, {}, sealed);
      EXPECT_GE(n, 0);
      if (n < 0) break;
      messages.emplace_back(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(n));
    }
    return messages;
  }

  std::unique_ptr<bridge_conn> conn_;
  cipher_state receiver_{};
};

TEST_F(RouterOnBridge, ResultsAreEncryptedFramesOnTheConnection) {
  open_channel();
  const std::string payload = R"({"requestId":"r1","agentId":"a","functionName":"nope"})";
  CaptureStderr();
  router_handle(sink_reply(conn_->events), payload, "r1");
  send_function_result(sink_reply(conn_->events), function_ids{"r2", "", ""}, R"({"ok":1})");
  GetCapturedStderr();
  auto messages = queued();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0],
            failure(R"("requestId":"r1","agentId":"a")", "Unknown function: nope" + unknown_tail));
  EXPECT_EQ(messages[1], head + R"("requestId":"r2","success":true,"result":{"ok":1}}})");
}

TEST_F(RouterOnBridge, BeforeTheHandshakeNothingIsQueuedButTheFailureIsPrinted) {
  CaptureStderr();
  router_handle(sink_reply(conn_->events), R"({"requestId":"r1"})", "r1");
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("function_call_error: FUNCTION_CALL_REQUEST_AGENT requires functionName\n"),
            std::string::npos);
  EXPECT_EQ(conn_->ws.tx_len, 0u);
}

TEST_F(RouterOnBridge, ReplySaysLaterWhileTheChannelCannotTakeItAndRefusesWhatNoFrameHolds) {
  test_support::scoped_env trace("BRIDGE_DEBUG_WIRE", std::nullopt);
  const function_reply reply = sink_reply(conn_->events);
  auto offer = [&](const std::string& message) { return reply.send(reply.context, message); };
  EXPECT_EQ(offer("{}"), reply_later);  // the handshake has not been done yet
  open_channel();
  EXPECT_EQ(offer("{}"), reply_taken);
  const size_t queued_bytes = conn_->ws.tx_len;
  conn_->ws.tx_len = conn_->ws.tx_cap - 20;  // no room for another frame
  EXPECT_EQ(offer("0123456789"), reply_later);
  conn_->ws.tx_len = queued_bytes;
  EXPECT_EQ(offer(std::string(bridge_send_max + 1, 'a')), reply_refused);
  conn_->ws.closed = 1;  // the connection dropped; a later one may take it
  EXPECT_EQ(offer("{}"), reply_later);
  conn_->ws.closed = 0;
  auto messages = queued();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "{}");
}
