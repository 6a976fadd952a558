// Reading failures and credentials out of backend responses.
#include "account/reply.h"

#include <gtest/gtest.h>

#include <string>

#include "support/param_name.h"

namespace {

TEST(ReplyFailureText, IsTheMessageOrElseTheWholeResponse) {
  char message[reply_message_size];
  char shown[reply_shown_size];
  EXPECT_STREQ(reply_failure_text(message, shown, R"({"ok":false,"message":"nope"})"), "nope");
  const char* bare = R"({"ok":false})";
  EXPECT_STREQ(reply_failure_text(message, shown, bare), bare);
  const char* empty = R"({"ok":false,"message":"","secret":"s"})";
  EXPECT_STREQ(reply_failure_text(message, shown, empty),
               R"({"ok":false,"message":"","secret":"***"})");
}

struct shown_case {
  const char* name;
  const char* response;
  const char* shown;
};

class ReplyShown : public ::testing::TestWithParam<shown_case> {};

TEST_P(ReplyShown, MasksCredentialValuesAndKeepsTheRest) {
  char out[reply_shown_size];
  EXPECT_STREQ(reply_shown(out, GetParam().response), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ReplyShown,
    ::testing::Values(shown_case{"NestedSecretAndToken",
                                 R"({"device":{"id":"d1","secret":"s\"1"},"apiToken":"t"})",
                                 R"({"device":{"id":"d1","secret":"***"},"apiToken":"***"})"},
                      shown_case{"SpacedTokenAndNameAsValue", R"({"token" : "abc","x":"token"})",
                                 R"({"token" : "***","x":"token"})"},
                      // Only string values are credentials; other values and names stay.
                      shown_case{"NullValueAndNameAsValue", R"({"secret":null,"name":"secret"})",
                                 R"({"secret":null,"name":"secret"})"},
                      // Cut or malformed text is shown as far as it goes, never beyond.
                      shown_case{"SecretCutOff", R"({"secret":"cut off)", R"({"secret":"***)"},
                      shown_case{"StringCutOff", R"({"a":"b)", R"({"a":"b)"},
                      shown_case{"Empty", "", ""}),
    test_support::row_name());

TEST(ReplyShown, CutsAtItsBuffer) {
  std::string big(10000, 'x');
  char out[reply_shown_size];
  EXPECT_EQ(std::string(reply_shown(out, big.c_str())), big.substr(0, reply_shown_size - 1));
}

TEST(ReplyReadDevice, ReadsTheMembersAfterTheDeviceObjectsBrace) {
  credential_set rec{};
  ASSERT_EQ(reply_read_device(rec, R"({"id":"req","device":{"id":"d1","secret":"s1","name":"box"},)"
                                   R"("user":{"id":"u1","email":"e@x","name":"Ann"}})"),
            0);
  EXPECT_STREQ(rec.deviceId, "d1");
  EXPECT_STREQ(rec.deviceSecret, "s1");
  EXPECT_STREQ(rec.deviceName, "box");
}

TEST(ReplyReadDevice, RefusesAResponseWithoutTheObject) {
  credential_set rec{};
  EXPECT_EQ(reply_read_device(rec, R"({"ok":true})"), -1);
  EXPECT_EQ(reply_read_device(rec, R"({"ok":true,"device":"d1"})"), -1);
  EXPECT_STREQ(rec.deviceId, "");
}

TEST(ReplyReadUser, ReadsTheAccountAndCutsToTheFields) {
  credential_set rec{};
  std::string id(100, 'u');
  reply_read_user(rec, (R"({"device":{"id":"d"},"user":{"id":")" + id +
                        R"(","email":"a@b","name":"Bo \"B\""}})")
                           .c_str());
  EXPECT_EQ(std::string(rec.userId), std::string(63, 'u'));
  EXPECT_STREQ(rec.userEmail, "a@b");
  EXPECT_STREQ(rec.userName, "Bo \"B\"");
  EXPECT_STREQ(rec.deviceId, "");
}

}  // namespace
