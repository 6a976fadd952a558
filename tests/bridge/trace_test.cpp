#include "bridge/trace.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/param_name.h"

namespace {

std::string format(bool outbound, std::string_view text) {
  char line[trace_line_size];
  size_t n = trace_format(line, outbound, text);
  return std::string(line, n);
}

const std::string send_mark = "\xE2\x86\x92 send ";
const std::string recv_mark = "\xE2\x86\x90 recv ";

TEST(WireTrace, LongMessageShowsFullLengthAndFirst512Bytes) {
  std::string head = "{\"type\":\"output\",\"data\":\"";
  std::string msg = head + std::string(600 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(msg.size(), 600u);
  EXPECT_EQ(format(true, msg), send_mark + "(600) " + msg.substr(0, 512) + "\n");
  EXPECT_EQ(format(false, msg), recv_mark + "(600) " + msg.substr(0, 512) + "\n");
}

TEST(WireTrace, CutFallsOnACharacterBoundary) {
  // 511 bytes of head, so the 512-byte cut splits the two-byte character.
  std::string msg = std::string(511, 'h') + "\xc3\xa9" + "tail";
  EXPECT_EQ(format(true, msg), send_mark + "(517) " + std::string(511, 'h') + "\n");
}

struct mask_case {
  const char* name;
  bool outbound;
  std::string message;
  std::string shown;
};

void PrintTo(const mask_case& c, std::ostream* os) {
  *os << c.message;
}

class WireTraceMask : public ::testing::TestWithParam<mask_case> {};

TEST_P(WireTraceMask, HidesOnlyTheCredentialOfItsOwnMessage) {
  const mask_case& c = GetParam();
  std::string expected = (c.outbound ? send_mark : recv_mark) + "(" +
                         std::to_string(c.message.size()) + ") " + c.shown + "\n";
  EXPECT_EQ(format(c.outbound, c.message), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WireTraceMask,
    ::testing::Values(
        mask_case{"AuthSecret", true, R"({"type":"auth","deviceId":"d-1","secret":"s3cr3t"})",
                  R"({"type":"auth","deviceId":"d-1","secret":"***"})"},
        mask_case{"AuthSecretWithEscapedQuote", true, R"({"secret":"s\"q","type":"auth"})",
                  R"({"secret":"***","type":"auth"})"},
        mask_case{"SubagentToken", false, R"({"type":"subagent_token","token":"tok-123"})",
                  R"({"type":"subagent_token","token":"***"})"},
        // Only the outbound auth message and the inbound token message are masked.
        mask_case{"InboundAuthShown", false, R"({"type":"auth","secret":"s"})",
                  R"({"type":"auth","secret":"s"})"},
        mask_case{"OutboundTokenShown", true, R"({"type":"subagent_token","token":"t"})",
                  R"({"type":"subagent_token","token":"t"})"},
        mask_case{"OtherTypeShown", true, R"({"type":"run","secret":"s"})",
                  R"({"type":"run","secret":"s"})"},
        // A nested "secret" is not the auth credential.
        mask_case{"NestedSecretShown", true, R"({"type":"auth","x":{"secret":"n"},"secret":"s"})",
                  R"({"type":"auth","x":{"secret":"n"},"secret":"***"})"},
        // Malformed text is shown as it is.
        mask_case{"MalformedShownAsItIs", true, R"({"type":"auth","secret":"s)",
                  R"({"type":"auth","secret":"s)"}),
    test_support::row_name());

TEST(WireTrace, ShownTextEndsAtZeroByte) {
  std::string msg("{\"a\":1}\0tail", 12);
  EXPECT_EQ(format(false, msg), recv_mark + "(12) {\"a\":1}\n");
}

TEST(WireTrace, MaskedSecretNearTheLimitStillCutsAt512) {
  std::string msg = R"({"type":"auth","secret":")" + std::string(700, 's') + "\",\"p\":\"" +
                    std::string(100, 'p') + "\"}";
  std::string shown = R"({"type":"auth","secret":"***",")"
                      "p\":\"" +
                      std::string(100, 'p') + "\"}";
  EXPECT_EQ(format(true, msg), send_mark + "(" + std::to_string(msg.size()) + ") " + shown + "\n");
}

TEST(WireTrace, EnabledByPresenceOfTheVariableEvenWhenEmpty) {
  unsetenv("BRIDGE_DEBUG_WIRE");
  EXPECT_FALSE(wire_trace_enabled());
  setenv("BRIDGE_DEBUG_WIRE", "", 1);
  EXPECT_TRUE(wire_trace_enabled());
  setenv("BRIDGE_DEBUG_WIRE", "0", 1);
  EXPECT_TRUE(wire_trace_enabled());
  unsetenv("BRIDGE_DEBUG_WIRE");
}

TEST(WireTrace, WritesOneLineToStandardErrorOnlyWhenEnabled) {
  unsetenv("BRIDGE_DEBUG_WIRE");
  testing::internal::CaptureStderr();
  trace_send("{\"type\":\"ack\"}");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  setenv("BRIDGE_DEBUG_WIRE", "1", 1);
  testing::internal::CaptureStderr();
  trace_send("{\"type\":\"ack\"}");
  trace_recv("");  // empty messages are never traced
  trace_recv("{}");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            send_mark + "(14) {\"type\":\"ack\"}\n" + recv_mark + "(2) {}\n");
  unsetenv("BRIDGE_DEBUG_WIRE");
}

TEST(WireTrace, ShowsControlBytesOfTheMessageAsQuestionMarks) {
  std::string msg = "{\"type\":\"x\",\"v\":\"\x1b[2J\x07\"}";
  EXPECT_EQ(format(false, msg),
            recv_mark + "(" + std::to_string(msg.size()) + ") {\"type\":\"x\",\"v\":\"?[2J?\"}\n");
}

}  // namespace
