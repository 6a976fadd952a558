// The Windows pseudo-console layer's pure pieces: shell choice, command line,
// the PATH extension's text and the awaiting-input probe's list handling; and
// one shell start and the system's lists where the system allows.
#include "platform/windows/pty_windows.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/param_name.h"

namespace {

// What the fake system answers: bash.exe on the search path or not, and
// which files exist.
std::string found_on_path;
std::set<std::string> existing;

int fake_search(char (&out)[pty_shell_path_size], const char* name) {
  if (found_on_path.empty() || std::strcmp(name, "bash.exe") != 0) return -1;
  std::snprintf(out, sizeof out, "%s", found_on_path.c_str());
  return 0;
}
bool fake_exists(const char* path) {
  return existing.count(path) != 0;
}

pty_shell_lookup fake(const char* bridge_shell) {
  pty_shell_lookup sys;
  sys.bridge_shell = bridge_shell;
  sys.search = fake_search;
  sys.exists = fake_exists;
  return sys;
}

std::string chosen(const pty_shell_lookup& sys) {
  char out[pty_shell_path_size];
  pty_choose_shell(out, sys);
  return out;
}

class ShellChoice : public ::testing::Test {
 protected:
  void SetUp() override {
    found_on_path.clear();
    existing.clear();
  }
};

}  // namespace

TEST_F(ShellChoice, BridgeShellWinsOverEverything) {
  found_on_path = "C:\\tools\\bash.exe";
  existing = {"C:\\Program Files\\Git\\bin\\bash.exe"};
  EXPECT_EQ(chosen(fake("D:\\my shell\\sh.exe")), "D:\\my shell\\sh.exe");
}

TEST_F(ShellChoice, EmptyBridgeShellCountsAsUnset) {
  found_on_path = "C:\\tools\\bash.exe";
  EXPECT_EQ(chosen(fake("")), "C:\\tools\\bash.exe");
}

TEST_F(ShellChoice, LongBridgeShellIsCutTo259Bytes) {
  std::string long_path(400, 'x');
  std::string got = chosen(fake(long_path.c_str()));
  EXPECT_EQ(got, std::string(259, 'x'));
}

TEST_F(ShellChoice, GitInstallFoldersInOrderThenCmd) {
  existing = {"C:\\Program Files (x86)\\Git\\bin\\bash.exe"};
  EXPECT_EQ(chosen(fake(nullptr)), "C:\\Program Files (x86)\\Git\\bin\\bash.exe");
  existing.insert("C:\\Program Files\\Git\\bin\\bash.exe");
  EXPECT_EQ(chosen(fake(nullptr)), "C:\\Program Files\\Git\\bin\\bash.exe");
  existing.clear();
  EXPECT_EQ(chosen(fake(nullptr)), "cmd.exe");
  char out[pty_shell_path_size];
  EXPECT_EQ(pty_find_bash(out, fake(nullptr)), -1);
  EXPECT_STREQ(out, "");
}

TEST(ShellCommandLine, PathBetweenQuotesWithoutArguments) {
  char out[pty_command_line_size];
  ASSERT_EQ(pty_command_line(out, "C:\\Program Files\\Git\\bin\\bash.exe"), 0);
  EXPECT_STREQ(out, "\"C:\\Program Files\\Git\\bin\\bash.exe\"");
  std::string longest(pty_shell_path_size - 1, 'y');
  ASSERT_EQ(pty_command_line(out, longest.c_str()), 0);
  EXPECT_EQ(std::strlen(out), longest.size() + 2);
  std::string too_long(pty_command_line_size, 'z');
  EXPECT_EQ(pty_command_line(out, too_long.c_str()), -1);
  EXPECT_STREQ(out, "");
}

TEST(ToolsPath, ProfileToolsFolderThenSemicolonThenOldPath) {
  pty_text v = pty_tools_path_value("C:\\Users\\ann", "C:\\Windows;C:\\bin");
  ASSERT_TRUE(v);
  EXPECT_STREQ(v.get(), "C:\\Users\\ann\\.quillmote\\tools\\bin;C:\\Windows;C:\\bin");
  pty_text unset = pty_tools_path_value("F", nullptr);
  ASSERT_TRUE(unset);
  EXPECT_STREQ(unset.get(), "F\\.quillmote\\tools\\bin;");
}

// The process's own PATH is extended once, and the "PATH=" entry handed to
// probe commands shows it.
TEST(ToolsPath, ExtendsThisProcessOnce) {
  ASSERT_EQ(_putenv_s("USERPROFILE", "C:\\Users\\probe"), 0);
  ASSERT_TRUE(SetEnvironmentVariableA("PATH", "C:\\only"));
  ASSERT_EQ(_putenv_s("PATH", "C:\\only"), 0);
  ASSERT_EQ(pty_extend_path(), 0);
  ASSERT_EQ(pty_extend_path(), 0);
  char value[512];
  DWORD n = GetEnvironmentVariableA("PATH", value, sizeof value);
  ASSERT_GT(n, 0u);
  EXPECT_STREQ(value, "C:\\Users\\probe\\.quillmote\\tools\\bin;C:\\only");
  pty_text entry = tools_path_entry();
  ASSERT_TRUE(entry);
  EXPECT_STREQ(entry.get(), "PATH=C:\\Users\\probe\\.quillmote\\tools\\bin;C:\\only");
}

// A closed record: every operation refuses or does nothing, and closing twice
// is harmless.
TEST(WindowsPty, ClosedRecordIsInert) {
  pty_process proc{};
  char buf[16];
  int code = 77;
  EXPECT_EQ(pty_read(proc, buf, sizeof buf), -1);
  EXPECT_EQ(pty_write_all(proc, "x", 1), -1);
  EXPECT_EQ(pty_write_all(proc, "", 0), 0);
  EXPECT_EQ(pty_try_reap(proc, code), 0);
  EXPECT_EQ(code, 77);
  pty_kill(proc);
  pty_close(proc);
  pty_close(proc);
  EXPECT_EQ(proc.alive, 0);
}

// A shell that cannot start in a missing directory fails the start and leaves
// the record closed (on Windows the directory is checked by the start itself).
TEST(WindowsPty, MissingWorkingDirectoryFailsTheStart) {
  pty_process proc{};
  EXPECT_EQ(pty_spawn(proc, "C:\\no\\such\\directory\\at\\all"), -1);
  EXPECT_EQ(proc.process, nullptr);
  EXPECT_EQ(proc.console, nullptr);
  EXPECT_EQ(proc.alive, 0);
}

// Start, kill through the job and collect: what the system allows under any
// Windows (the pseudo console's I/O itself is not checked here).
TEST(WindowsPty, StartKillAndCollectThroughTheJob) {
  ASSERT_EQ(_putenv_s("BRIDGE_SHELL", "cmd.exe"), 0);
  pty_process proc{};
  ASSERT_EQ(pty_spawn(proc, nullptr), 0);
  EXPECT_EQ(proc.alive, 1);
  EXPECT_NE(proc.pid, 0u);
  EXPECT_NE(proc.job, nullptr);
  pty_kill(proc);
  int code = 0;
  int reaped = 0;
  for (int i = 0; i < 200 && reaped == 0; ++i) {
    reaped = pty_try_reap(proc, code);
    if (reaped == 0) Sleep(10);
  }
  EXPECT_EQ(reaped, 1);
  EXPECT_EQ(code, 9);
  EXPECT_EQ(proc.alive, 0);
  pty_close(proc);
  EXPECT_EQ(proc.process, nullptr);
  EXPECT_EQ(proc.job, nullptr);
  ASSERT_EQ(_putenv_s("BRIDGE_SHELL", ""), 0);
}

// ---- Awaiting input: the job's process list, the system's process list and
// the walk over it.

namespace {

struct fake_thread {
  uint32_t state;
  uint32_t reason;
};
struct fake_process {
  uint64_t pid;
  std::vector<fake_thread> threads;
};

// A process list laid out as the system lays it out: each entry a header of
// `header` bytes, then its thread records, the last entry's next offset 0.
std::vector<uint8_t> snapshot_of(const std::vector<fake_process>& processes,
                                 size_t header = pty_process_header_size) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < processes.size(); ++i) {
    const fake_process& p = processes[i];
    size_t at = out.size();
    size_t length = header + p.threads.size() * pty_thread_record_size;
    out.resize(at + length, 0xEE);
    auto put32 = [&](size_t off, uint32_t v) { std::memcpy(&out[at + off], &v, sizeof v); };
    put32(pty_process_next_offset, i + 1 < processes.size() ? static_cast<uint32_t>(length) : 0);
    put32(pty_process_threads_offset, static_cast<uint32_t>(p.threads.size()));
    std::memcpy(&out[at + pty_process_id_offset], &p.pid, sizeof p.pid);
    for (size_t t = 0; t < p.threads.size(); ++t) {
      size_t record = header + t * pty_thread_record_size;
      put32(record + pty_thread_state_offset, p.threads[t].state);
      put32(record + pty_thread_wait_reason_offset, p.threads[t].reason);
    }
  }
  return out;
}

constexpr fake_thread running{2, 0};
constexpr fake_thread user_wait{5, 6};
constexpr fake_thread reply_wait{5, 17};
constexpr fake_thread ready_for_reply{1, 17};

struct walk_case {
  const char* what;
  std::vector<fake_process> processes;
  std::vector<uint64_t> job;
  size_t header;
  uint64_t found;
};

class SnapshotWalk : public ::testing::TestWithParam<walk_case> {};

TEST_P(SnapshotWalk, FindsTheFirstJobProcessWithAThreadWaitingForAReply) {
  const walk_case& c = GetParam();
  std::vector<uint8_t> bytes = snapshot_of(c.processes, c.header);
  EXPECT_EQ(pty_snapshot_find_waiting(bytes, c.job), c.found) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SnapshotWalk,
    ::testing::Values(walk_case{"waiting thread after others",
                                {{4, {reply_wait}}, {100, {running, user_wait, reply_wait}}},
                                {100},
                                pty_process_header_size,
                                100},
                      walk_case{"no thread in state 5 with reason 17",
                                {{100, {running, user_wait, ready_for_reply}}},
                                {100},
                                pty_process_header_size,
                                0},
                      walk_case{"waiting process outside the job",
                                {{4, {reply_wait}}, {100, {running}}},
                                {100},
                                pty_process_header_size,
                                0},
                      walk_case{"process id 0 never counts",
                                {{0, {reply_wait}}, {7, {reply_wait}}},
                                {0, 7},
                                pty_process_header_size,
                                7},
                      walk_case{"first of two waiting job processes in list order",
                                {{9, {running}}, {30, {reply_wait}}, {20, {reply_wait}}},
                                {20, 30},
                                pty_process_header_size,
                                30},
                      walk_case{"header size taken from the entries",
                                {{5, {running, running}}, {6, {running, reply_wait}}},
                                {6},
                                pty_process_header_size + 16,
                                6},
                      walk_case{"header size from the first entry that has threads",
                                {{1, {}}, {5, {running}}, {6, {reply_wait}}},
                                {6},
                                pty_process_header_size + 8,
                                6},
                      walk_case{"a lone entry has the usual header",
                                {{6, {running, reply_wait}}},
                                {6},
                                pty_process_header_size,
                                6},
                      walk_case{
                          "empty job list", {{6, {reply_wait}}}, {}, pty_process_header_size, 0}),
    [](const auto& tp) { return test_support::param_name(tp.param.what); });

// A list cut short: the walk stays inside it.
TEST(SnapshotWalk, NeverReadsPastTheEnd) {
  std::vector<uint8_t> bytes = snapshot_of({{4, {running}}, {100, {running, reply_wait}}});
  const std::vector<uint64_t> job{100};
  ASSERT_EQ(pty_snapshot_find_waiting(bytes, job), 100u);
  // Without the last byte of the waiting thread's record.
  EXPECT_EQ(
      pty_snapshot_find_waiting(std::span<const uint8_t>(bytes.data(), bytes.size() - 1), job), 0u);
  // A next offset pointing past the end stops the walk.
  uint32_t beyond = static_cast<uint32_t>(bytes.size() * 2);
  std::memcpy(bytes.data() + pty_process_next_offset, &beyond, sizeof beyond);
  EXPECT_EQ(pty_snapshot_find_waiting(bytes, job), 0u);
  // Too short to hold one entry's process id.
  EXPECT_EQ(pty_snapshot_find_waiting(std::span<const uint8_t>(bytes.data(), 40), job), 0u);
}

// A job whose process count may grow between queries, answering as
// QueryInformationJobObject does; it records the size of every query.
struct fake_job {
  std::vector<uint32_t> counts;  // processes in the job at each query (the last repeats)
  unsigned long error = 0;       // a failure other than a short buffer, or 0
  std::vector<unsigned long> sizes;
};

unsigned long fake_job_query(void* context, void* buf, unsigned long size) {
  auto& job = *static_cast<fake_job*>(context);
  job.sizes.push_back(size);
  if (job.error != 0) return job.error;
  size_t i = std::min(job.sizes.size(), job.counts.size()) - 1;
  uint32_t assigned = job.counts[i];
  size_t room = (size - pty_job_list_header_size) / pty_job_list_id_size;
  uint32_t listed = assigned < room ? assigned : static_cast<uint32_t>(room);
  auto* bytes = static_cast<uint8_t*>(buf);
  std::memcpy(bytes, &assigned, sizeof assigned);
  std::memcpy(bytes + 4, &listed, sizeof listed);
  for (uint32_t k = 0; k < listed; ++k) {
    uint64_t id = 1000 + k;
    std::memcpy(bytes + pty_job_list_header_size + k * pty_job_list_id_size, &id, sizeof id);
  }
  return listed < assigned ? ERROR_MORE_DATA : 0;
}

constexpr unsigned long job_size(size_t ids) {
  return static_cast<unsigned long>(pty_job_list_header_size + pty_job_list_id_size * ids);
}

struct job_case {
  const char* what;
  std::vector<uint32_t> counts;
  unsigned long error;
  int result;
  size_t ids;
  std::vector<unsigned long> sizes;
};

class JobIds : public ::testing::TestWithParam<job_case> {};

TEST_P(JobIds, RoomFor64ThenForTheCountPlus16InAtMostFourQueries) {
  const job_case& c = GetParam();
  fake_job job{c.counts, c.error, {}};
  pty_id_list out;
  EXPECT_EQ(pty_job_process_ids(out, fake_job_query, &job), c.result) << c.what;
  EXPECT_EQ(out.count, c.ids) << c.what;
  EXPECT_EQ(job.sizes, c.sizes) << c.what;
  for (size_t k = 0; k < out.count; ++k) ASSERT_EQ(out.ids[k], 1000 + k) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, JobIds,
    ::testing::Values(
        job_case{"a few processes", {3}, 0, 0, 3, {job_size(64)}},
        job_case{"exactly 64", {64}, 0, 0, 64, {job_size(64)}},
        job_case{"65: once more with room for 81", {65}, 0, 0, 65, {job_size(64), job_size(81)}},
        job_case{"growing job: the fourth query's ids",
                 {65, 200, 400, 800},
                 0,
                 0,
                 416,
                 {job_size(64), job_size(81), job_size(216), job_size(416)}},
        job_case{"empty job", {0}, 0, -1, 0, {job_size(64)}},
        job_case{"any other failure", {3}, ERROR_ACCESS_DENIED, -1, 0, {job_size(64)}}),
    [](const auto& tp) { return test_support::param_name(tp.param.what); });

// A system process-list query that wants more room a number of times,
// reporting its need (or not), then succeeds or fails.
struct fake_system {
  int mismatches;
  unsigned long need;  // returned with each mismatch; 0 for none
  long final_status;
  std::vector<unsigned long> sizes;
};

constexpr long status_success = 0;
constexpr long status_mismatch = static_cast<long>(0xC0000004L);
constexpr long status_access_denied = static_cast<long>(0xC0000022L);

long fake_system_query(void* context, void*, unsigned long size, unsigned long* returned) {
  auto& sys = *static_cast<fake_system*>(context);
  sys.sizes.push_back(size);
  if (static_cast<int>(sys.sizes.size()) <= sys.mismatches) {
    *returned = sys.need;
    return status_mismatch;
  }
  *returned = sys.final_status == status_success ? size / 2 : 0;
  return sys.final_status;
}

struct snapshot_case {
  const char* what;
  int mismatches;
  unsigned long need;
  long final_status;
  int result;
  std::vector<unsigned long> sizes;
};

class ProcessSnapshot : public ::testing::TestWithParam<snapshot_case> {};

TEST_P(ProcessSnapshot, GrowsByTheReportedNeedInAtMostSixQueries) {
  const snapshot_case& c = GetParam();
  fake_system sys{c.mismatches, c.need, c.final_status, {}};
  pty_snapshot out;
  EXPECT_EQ(pty_process_snapshot(out, fake_system_query, &sys), c.result) << c.what;
  EXPECT_EQ(sys.sizes, c.sizes) << c.what;
  if (c.result == 0) {
    ASSERT_TRUE(out.bytes) << c.what;
    EXPECT_EQ(out.size, sys.sizes.back() / 2) << c.what;  // the length written
  } else {
    EXPECT_FALSE(out.bytes) << c.what;
    EXPECT_EQ(out.size, 0u) << c.what;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessSnapshot,
    ::testing::Values(
        snapshot_case{"fits at once", 0, 0, status_success, 0, {262144}},
        snapshot_case{
            "the reported need plus 64 KB", 1, 300000, status_success, 0, {262144, 365536}},
        snapshot_case{"no need reported: twice the size plus 64 KB",
                      2,
                      0,
                      status_success,
                      0,
                      {262144, 589824, 1245184}},
        snapshot_case{"six mismatches",
                      6,
                      300000,
                      status_success,
                      -1,
                      {262144, 365536, 365536, 365536, 365536, 365536}},
        snapshot_case{"sixth query succeeds",
                      5,
                      300000,
                      status_success,
                      0,
                      {262144, 365536, 365536, 365536, 365536, 365536}},
        snapshot_case{"any other status", 0, 0, status_access_denied, -1, {262144}}),
    [](const auto& tp) { return test_support::param_name(tp.param.what); });

// Through the system: the process list holds this process at the id offset,
// its entries chained by their next offsets.
TEST(ProcessSnapshot, SystemListHoldsThisProcess) {
  pty_snapshot snap;
  ASSERT_EQ(pty_process_snapshot(snap, pty_query_processes, nullptr), 0);
  const uint64_t self = GetCurrentProcessId();
  bool seen = false;
  size_t at = 0;
  while (!seen && snap.size - at >= pty_process_id_offset + sizeof(uint64_t)) {
    uint64_t pid = 0;
    std::memcpy(&pid, snap.bytes.get() + at + pty_process_id_offset, sizeof pid);
    uint32_t threads = 0;
    std::memcpy(&threads, snap.bytes.get() + at + pty_process_threads_offset, sizeof threads);
    if (pid == self) {
      seen = true;
      EXPECT_GE(threads, 1u);
    }
    uint32_t next = 0;
    std::memcpy(&next, snap.bytes.get() + at + pty_process_next_offset, sizeof next);
    if (next == 0) break;
    at += next;
  }
  EXPECT_TRUE(seen);
}

}  // namespace

// A shell closed without a kill: the close returns at once and leaves it to
// the closing list, which sees it end (or ends it, with its job, once its
// grace time is over) and keeps nothing open.
TEST(WindowsPty, ClosedShellIsLeftToTheClosingList) {
  ASSERT_EQ(_putenv_s("BRIDGE_SHELL", "cmd.exe"), 0);
  pty_process proc{};
  ASSERT_EQ(pty_spawn(proc, nullptr), 0);
  HANDLE watch = OpenProcess(SYNCHRONIZE, FALSE, proc.pid);
  ASSERT_NE(watch, nullptr);
  pty_close(proc);
  EXPECT_EQ(proc.process, nullptr);
  EXPECT_EQ(proc.job, nullptr);
  EXPECT_EQ(proc.alive, 0);
  EXPECT_EQ(pty_wait_closed(pty_close_grace_ms + 5000), 0u);
  EXPECT_EQ(WaitForSingleObject(watch, 0), WAIT_OBJECT_0);
  CloseHandle(watch);
  EXPECT_EQ(pty_reap_closed(), 0u);
  ASSERT_EQ(_putenv_s("BRIDGE_SHELL", ""), 0);
}

// A started shell's job lists the shell; a record without a live shell or
// without a job finds nothing and leaves `found` alone.
TEST(WindowsPty, JobListsTheShellAndClosedRecordsFindNothing) {
  ASSERT_EQ(_putenv_s("BRIDGE_SHELL", "cmd.exe"), 0);
  pty_process proc{};
  ASSERT_EQ(pty_spawn(proc, nullptr), 0);
  ASSERT_NE(proc.job, nullptr);
  pty_id_list ids;
  ASSERT_EQ(pty_job_process_ids(ids, pty_query_job, proc.job), 0);
  bool shell_listed = false;
  for (size_t k = 0; k < ids.count; ++k) shell_listed = shell_listed || ids.ids[k] == proc.pid;
  EXPECT_TRUE(shell_listed);

  long found = -5;
  pty_process no_job = proc;
  no_job.job = nullptr;
  EXPECT_EQ(pty_job_waiting_for_input(found, no_job), 0);
  pty_process not_alive = proc;
  not_alive.alive = 0;
  EXPECT_EQ(pty_job_waiting_for_input(found, not_alive), 0);
  EXPECT_EQ(found, -5);

  pty_kill(proc);
  pty_close(proc);
  ASSERT_EQ(_putenv_s("BRIDGE_SHELL", ""), 0);
}

