#include "functions/write_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "functions/reply_capture.h"
#include "support/bridge_control.h"
#include "support/test_support.h"

using test_support::read_file;
using test_support::temp_dir;
using test_support::write_file;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const std::string result_head =
    R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"w1","success":)";

std::string success(size_t written, long long total) {
  return result_head + "true,\"result\":{\"bytesWritten\":" + std::to_string(written) +
         ",\"totalSize\":" + std::to_string(total) + "}}}";
}

std::string failure(const std::string& error) {
  return result_head + "false,\"error\":\"" + error + "\"}}";
}

// Runs write_file_b64 with `args` (an object's text, or none) and returns the
// one result sent; the failure line on standard error goes to `err`.
std::string call(std::optional<std::string> args, std::string* err = nullptr) {
  reply_capture capture;
  CaptureStderr();
  std::optional<std::string_view> view;
  if (args) view = *args;
  write_file_b64(capture.reply(), function_ids{"w1", "", ""}, view);
  std::string printed = GetCapturedStderr();
  if (err != nullptr) *err = printed;
  EXPECT_EQ(capture.sent.size(), 1u);
  return capture.sent.empty() ? std::string() : capture.sent[0];
}

std::string args_for(const std::string& path, const std::string& more) {
  return "{\"path\":\"" + path + "\"" + more + "}";
}

}  // namespace

TEST(WriteFile, OffsetAndTruncateCombinations) {
  struct row {
    const char* name;
    const char* more;    // members after path
    const char* before;  // file content first; nullptr = no file
    std::string after;   // file content afterwards
    size_t written;
  } rows[] = {
      // "aGk=" is "hi".
      {"default replaces", R"(,"dataB64":"aGk=")", "0123456789", "hi", 2},
      {"offset 0 truncate true", R"(,"dataB64":"aGk=","offset":0,"truncate":true)", "0123456789",
       "hi", 2},
      {"offset 0 keeps the rest", R"(,"dataB64":"aGk=","truncate":false)", "0123456789",
       "hi23456789", 2},
      {"offset n keeps the rest", R"(,"dataB64":"aGk=","offset":3)", "0123456789", "012hi56789", 2},
      {"offset n truncate cuts", R"(,"dataB64":"aGk=","offset":3,"truncate":true)", "0123456789",
       "012hi", 2},
      {"offset n truncate extends", R"(,"dataB64":"aGk=","offset":12,"truncate":true)", "0123",
       std::string("0123\0\0\0\0\0\0\0\0hi", 14), 2},
      {"gap reads as zeros", R"(,"dataB64":"aGk=","offset":5)", nullptr,
       std::string("\0\0\0\0\0hi", 7), 2},
      {"append", R"(,"dataB64":"aGk=","offset":-1)", "0123", "0123hi", 2},
      {"append truncate false", R"(,"dataB64":"aGk=","offset":-1,"truncate":false)", "0123",
       "0123hi", 2},
      {"string offset counts as 0", R"(,"dataB64":"aGk=","offset":"5")", "0123456789", "hi", 2},
      {"empty data empties", R"(,"dataB64":"")", "0123456789", "", 0},
      {"empty data at n changes nothing", R"(,"dataB64":"","offset":4)", "0123", "0123", 0},
      {"new file", R"(,"dataB64":"aGVsbG8=")", nullptr, "hello", 5},
  };
  for (const row& r : rows) {
    temp_dir dir;
    std::string path = dir.file("f");
    if (r.before != nullptr) write_file(path, r.before);
    EXPECT_EQ(call(args_for(path, r.more)),
              success(r.written, static_cast<long long>(r.after.size())))
        << r.name;
    EXPECT_EQ(read_file(path), r.after) << r.name;
  }
}

TEST(WriteFile, FailuresAreReportedAndChangeNothing) {
  temp_dir dir;
  std::string path = dir.file("f");
  write_file(path, "keep");
  struct row {
    std::optional<std::string> args;
    const char* error;
  } rows[] = {
      {std::nullopt, "write_file_b64 requires args.path"},
      {R"({"dataB64":"aGk="})", "write_file_b64 requires args.path"},
      {R"({"path":7,"dataB64":"aGk="})", "write_file_b64 requires args.path"},
      {R"({"path":"","dataB64":"aGk="})", "write_file_b64 requires args.path"},
      {R"({"path":"a\q","dataB64":"aGk="})", "write_file_b64: malformed args.path"},
      // A zero byte would make the system write a shorter path than named.
      {args_for(path + "\\u0000x", R"(,"dataB64":"aGk=")"), "write_file_b64: malformed args.path"},
      {args_for(path, ""), "write_file_b64 requires args.dataB64"},
      {args_for(path, R"(,"dataB64":5)"), "write_file_b64 requires args.dataB64"},
      {args_for(path, R"(,"dataB64":"aGk=","offset":-2)"), "write_file_b64: offset must be >= -1"},
      {args_for(path, R"(,"dataB64":"aGk=","offset":-1,"truncate":true)"),
       "write_file_b64: cannot combine offset=-1 (append) with truncate=true"},
      {args_for(path, R"(,"dataB64":"====")"), "write_file_b64: invalid base64"},
      {args_for(path, R"(,"dataB64":"a*k=")"), "write_file_b64: invalid base64"},
      // An escaped slash is a JSON escape, not Base64.
      {args_for(path, R"(,"dataB64":"a\/k=")"), "write_file_b64: invalid base64"},
      // Offset plus length beyond any file size.
      {args_for(path, R"(,"dataB64":"aGk=","offset":9223372036854775807)"),
       "write_file_b64: write failed"},
  };
  for (const row& r : rows) {
    std::string err;
    EXPECT_EQ(call(r.args, &err), failure(r.error)) << r.error;
    EXPECT_EQ(err, std::string("function_call_error: ") + r.error + "\n");
    EXPECT_EQ(read_file(path), "keep") << r.error;
  }
}

TEST(WriteFile, OpenFailuresCreateNothing) {
  temp_dir dir;
  EXPECT_EQ(call(args_for(dir.file("missing/f"), R"(,"dataB64":"aGk=")")),
            failure("write_file_b64: open failed"));  // parents are not created
  struct stat st {};
  EXPECT_NE(stat(dir.file("missing").c_str(), &st), 0);
}

// Writing to anything but a regular file could wait for good on the bridge's
// one thread (a pipe whose reader never drains it), so every other kind of
// target is refused before a byte is written, however it is reached.
TEST(WriteFile, OnlyRegularFilesAreWritten) {
  temp_dir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.file("read_fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink(dir.file("fifo").c_str(), dir.file("to_fifo").c_str()), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dir.file("sock").c_str());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A reader that never reads: more than the pipe holds would wait forever.
  int reader = open(dir.file("read_fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::string big = test_support::b64(std::string(1 << 20, 'z'));
  const std::string targets[] = {dir.path(),          dir.file("fifo"),
                                 dir.file("to_fifo"), dir.file("read_fifo"),
                                 dir.file("sock"),    "/dev/null"};
  for (const std::string& t : targets) {
    auto reply = std::async(std::launch::async, [&] {
      return call(args_for(t, ",\"dataB64\":\"" + big + "\",\"truncate\":false"));
    });
    if (reply.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Drain the pipe so the stuck call can end, then report it.
      char sink[65536];
      while (reply.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        (void)!read(reader, sink, sizeof sink);
      ADD_FAILURE() << t << " held the caller";
      continue;
    }
    EXPECT_EQ(reply.get(), failure("write_file_b64: open failed: not a regular file")) << t;
  }
  char byte;
  EXPECT_LT(read(reader, &byte, 1), 1) << "bytes reached the pipe";
  close(reader);
  close(sock);
  // A link to a regular file is that file.
  write_file(dir.file("real"), "0123");
  ASSERT_EQ(symlink(dir.file("real").c_str(), dir.file("to_real").c_str()), 0);
  EXPECT_EQ(call(args_for(dir.file("to_real"), R"(,"dataB64":"aGk=")")), success(2, 2));
  EXPECT_EQ(read_file(dir.file("real")), "hi");
}

// A regular file the system will not let grow or shrink: an in-memory file
// sealed against both, reached by its /proc path.
struct sealed_file {
  int fd = -1;
  std::string path;
  explicit sealed_file(const std::string& content) {
    fd = memfd_create("sealed", MFD_ALLOW_SEALING);
    if (fd < 0) return;
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK), 0);
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  ~sealed_file() {
    if (fd >= 0) close(fd);
  }
};

TEST(WriteFile, TruncateFailureIsReportedAfterTheWrite) {
  // The bytes fit inside the file, but it may not be cut to their length.
  sealed_file f("0123456789");
  ASSERT_GE(f.fd, 0);
  std::string err;
  EXPECT_EQ(call(args_for(f.path, R"(,"dataB64":"aGk=","offset":0,"truncate":true)"), &err),
            failure("write_file_b64: truncate failed"));
  EXPECT_EQ(read_file(f.path), "hi23456789");
  EXPECT_EQ(call(args_for(f.path, R"(,"dataB64":"aGk=","offset":4,"truncate":false)")),
            success(2, 10));
  EXPECT_EQ(read_file(f.path), "hi23hi6789");
}

TEST(WriteFile, WriteFailureIsReportedNotSuccess) {
  // Writing past the end would grow the sealed file.
  sealed_file f("0123");
  ASSERT_GE(f.fd, 0);
  EXPECT_EQ(call(args_for(f.path, R"(,"dataB64":"aGVsbG8=","truncate":false)")),
            failure("write_file_b64: write failed"));
}

TEST(WriteFile, NewFilesGetMode0644LessTheUmask) {
  temp_dir dir;
  mode_t old = umask(022);
  std::string path = dir.file("m");
  EXPECT_EQ(call(args_for(path, R"(,"dataB64":"aGk=")")), success(2, 2));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteFile, RelativePathsResolveAgainstTheWorkingDirectory) {
  temp_dir dir;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  std::string sent = call(args_for("rel.txt", R"(,"dataB64":"aGk=")"));
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(sent, success(2, 2));
  EXPECT_EQ(read_file(dir.file("rel.txt")), "hi");
}
