// write_file_b64 on Windows: only regular files are written. A named pipe
// whose server never reads, or a device, is refused before a byte is written.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <string>

#include "functions/reply_capture.h"
#include "functions/write_file.h"
#include "support/test_support.h"
#include "util/base64.h"

namespace {

const std::string result_head =
    R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"w1","success":)";

std::string call(const std::string& args) {
  reply_capture capture;
  write_file_b64(capture.reply(), function_ids{"w1", "", ""}, std::string_view(args));
  return capture.sent.empty() ? std::string() : capture.sent[0];
}

// `path` with its backslashes escaped for a JSON string.
std::string json_path(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

std::string b64(const std::string& data) {
  std::string out(base64_encoded_length(data.size()) + 1, '\0');
  out.resize(
      base64_encode(out, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  return out;
}

}  // namespace

TEST(WriteFileWindows, OnlyRegularFilesAreWritten) {
  const std::string pipe_name =
      "\\\\.\\pipe\\qb-write-file-" + std::to_string(GetCurrentProcessId());
  // A server that never reads, with a small buffer: 1 MiB would wait forever.
  HANDLE server = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  test_support::temp_dir dir;
  const std::string big = b64(std::string(1 << 20, 'z'));
  const std::string failure =
      result_head + R"(false,"error":"write_file_b64: open failed: not a regular file"}})";
  for (const std::string& target : {pipe_name, std::string("NUL"), dir.path()}) {
    std::string args =
        R"({"path":")" + json_path(target) + R"(","dataB64":")" + big + R"(","truncate":false})";
    auto reply = std::async(std::launch::async, [&] { return call(args); });
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      char sink[4096];
      DWORD got = 0;
      while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        (void)ReadFile(server, sink, sizeof sink, &got, nullptr);
      ADD_FAILURE() << target << " held the caller";
      continue;
    }
    EXPECT_EQ(reply.get(), failure) << target;
  }
  CloseHandle(server);
  const std::string file = dir.file("real");
  EXPECT_EQ(call(R"({"path":")" + json_path(file) + R"(","dataB64":"aGk="})"),
            result_head + R"(true,"result":{"bytesWritten":2,"totalSize":2}}})");
  EXPECT_EQ(test_support::read_file(file), "hi");
}
