// Reading failures and credentials out of backend responses.
#include "account/reply.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ReplyFailureText, IsTheMessageOrElseTheWholeResponse) {
  char message[reply_message_size];
  EXPECT_STREQ(reply_failure_text(message, R"({"ok":false,"message":"nope"})"), "nope");
  const char* bare = R"({"ok":false})";
  EXPECT_EQ(reply_failure_text(message, bare), bare);
  const char* empty = R"({"ok":false,"message":""})";
  EXPECT_EQ(reply_failure_text(message, empty), empty);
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
