// Windows-only pieces of the terminal layer: the shell choice, the shell's
// command line and the PATH extension, with the system lookups passed in so
// that tests can run them with their own answers. The tool probe uses them too.
// Also the awaiting-input probe of a session's job, with its system queries
// passed in the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

#include "platform/pty.h"

// A shell path as the system's path functions take it (MAX_PATH).
inline constexpr size_t pty_shell_path_size = 260;
// The shell's path between two double quotes, with room to spare.
inline constexpr size_t pty_command_line_size = 292;
// The exit code of a shell (and its job) ended by pty_kill, as for SIGKILL.
inline constexpr unsigned pty_kill_exit_code = 9;
// How long pty_write_all waits for a console that takes no input: long
// enough for any live reader to drain it, short enough that the other
// sessions and the connection's keepalive survive a stuck one.
inline constexpr int pty_write_limit_ms = 10000;

// pty_write_all giving up after `limit_ms` milliseconds in all (returns -1).
[[nodiscard]] int pty_write_all_within(const pty_process& proc, const void* data, size_t len,
                                       int limit_ms);

// A process-creation attribute list with one attribute, on the process heap,
// freed with its owner.
struct pty_attribute_list {
  void* list = nullptr;  // LPPROC_THREAD_ATTRIBUTE_LIST
  bool initialised = false;
  pty_attribute_list() = default;
  pty_attribute_list(const pty_attribute_list&) = delete;
  pty_attribute_list& operator=(const pty_attribute_list&) = delete;
  ~pty_attribute_list();
  // Makes the list with `attribute` (a PROC_THREAD_ATTRIBUTE_ value) set to
  // the `size` bytes at `value`, which must stay in place until the process
  // has been created. Returns 0 or -1.
  [[nodiscard]] int make(uintptr_t attribute, void* value, size_t size);
};

// What the shell choice asks of the system. `bridge_shell` is BRIDGE_SHELL's
// value (null when unset); `search` finds a program the way SearchPathA does
// (0 with its full path, -1 when not found); `exists` tells whether a file is
// there.
struct pty_shell_lookup {
  const char* bridge_shell = nullptr;
  int (*search)(char (&out)[pty_shell_path_size], const char* name) = nullptr;
  bool (*exists)(const char* path) = nullptr;
};

// The lookups of the running system (environment, SearchPathA, GetFileAttributesA).
pty_shell_lookup pty_system_lookup();

// The first bash in order: BRIDGE_SHELL when set and not empty (cut to 259
// bytes), bash.exe on the search path, Git's bash under Program Files, then
// under Program Files (x86). Returns 0 with `out` set, or -1 (out empty).
[[nodiscard]] int pty_find_bash(char (&out)[pty_shell_path_size], const pty_shell_lookup& sys);

// pty_find_bash, falling back to "cmd.exe".
void pty_choose_shell(char (&out)[pty_shell_path_size], const pty_shell_lookup& sys);

// The shell's command line: its path between double quotes, no arguments.
// Returns 0, or -1 when it does not fit (out empty).
[[nodiscard]] int pty_command_line(char (&out)[pty_command_line_size], const char* shell);

// The extended PATH value: `user_profile`'s tools folder, a semicolon and
// `old_path` (null counts as empty). Null when memory is short.
pty_text pty_tools_path_value(const char* user_profile, const char* old_path);

// Puts the tools folder in front of this process's PATH, once per process,
// so that every child inherits it. Returns 0 once done (now or earlier); -1
// when USERPROFILE is unset or empty or PATH could not be set (tried again at
// the next call).
[[nodiscard]] int pty_extend_path();

// ---- Awaiting input: whether a process of a session's job has a thread
// waiting for a reply from the console (ThreadState 5, WaitReason 17). The
// layouts below are those of x86-64 Windows.

// The job's process list: room for 64 ids at first; when more are there,
// room for the job's count plus 16, in at most four queries.
inline constexpr size_t pty_job_first_ids = 64;
inline constexpr size_t pty_job_extra_ids = 16;
inline constexpr int pty_job_max_queries = 4;
// JOBOBJECT_BASIC_PROCESS_ID_LIST: two 32-bit counts (assigned, in the list),
// then one 64-bit id per process.
inline constexpr size_t pty_job_list_header_size = 8;
inline constexpr size_t pty_job_list_id_size = 8;

// The system's process list: 256 KB at first, then the reported need (or
// twice the size) plus 64 KB, in at most six queries.
inline constexpr size_t pty_snapshot_first_size = 262144;
inline constexpr size_t pty_snapshot_extra_size = 65536;
inline constexpr int pty_snapshot_max_queries = 6;
// SYSTEM_PROCESS_INFORMATION: NextEntryOffset and NumberOfThreads (32-bit
// each) first, UniqueProcessId (64-bit) at byte 80, the thread records after
// a header of 256 bytes unless the entries show another size.
inline constexpr size_t pty_process_next_offset = 0;
inline constexpr size_t pty_process_threads_offset = 4;
inline constexpr size_t pty_process_id_offset = 80;
inline constexpr size_t pty_process_header_size = 256;
// SYSTEM_THREAD_INFORMATION: 80 bytes, ThreadState at 68, WaitReason at 72.
inline constexpr size_t pty_thread_record_size = 80;
inline constexpr size_t pty_thread_state_offset = 68;
inline constexpr size_t pty_thread_wait_reason_offset = 72;
inline constexpr uint32_t pty_thread_state_waiting = 5;
inline constexpr uint32_t pty_wait_reason_lpc_reply = 17;

// Memory from malloc, freed with free().
struct pty_heap_free {
  void operator()(void* p) const { std::free(p); }
};

// Process ids of a job, on the heap.
struct pty_id_list {
  std::unique_ptr<uint64_t[], pty_heap_free> ids;
  size_t count = 0;
};

// One query of a job's process list into the `size` bytes at `buf`, as
// QueryInformationJobObject answers it: 0 when the list fitted, else the
// system error (ERROR_MORE_DATA: both counts and the ids that fit are set).
using pty_job_query = unsigned long (*)(void* context, void* buf, unsigned long size);

// The job's process ids, asking again with more room while the job holds
// more than fit, at most four queries (the last one's ids are used even when
// some did not fit). Returns 0 with a non-empty list, or -1 (out empty) on any
// other failure, a short allocation or an empty job.
[[nodiscard]] int pty_job_process_ids(pty_id_list& out, pty_job_query query, void* context);

// The system's process and thread list, on the heap.
struct pty_snapshot {
  std::unique_ptr<uint8_t[], pty_heap_free> bytes;
  size_t size = 0;
};

// One NtQuerySystemInformation(SystemProcessInformation) into the `size`
// bytes at `buf`: its status, with `*returned` the length written or needed.
using pty_system_query = long (*)(void* context, void* buf, unsigned long size,
                                  unsigned long* returned);

// The process list, growing the buffer by the reported need on a length
// mismatch, at most six queries. Returns 0, or -1 (out empty) on any other
// status, a seventh mismatch or a short allocation.
[[nodiscard]] int pty_process_snapshot(pty_snapshot& out, pty_system_query query, void* context);

// The first process of `ids` in `snapshot` (walked by NextEntryOffset, never
// past its end) with a thread waiting for a reply: its id, or 0.
[[nodiscard]] uint64_t pty_snapshot_find_waiting(std::span<const uint8_t> snapshot,
                                                 std::span<const uint64_t> ids);

// The queries of the running system: `context` is the job's handle; and the
// process list through ntdll's NtQuerySystemInformation, looked up by name
// once per process (STATUS_NOT_IMPLEMENTED when it is not there).
unsigned long pty_query_job(void* context, void* buf, unsigned long size);
long pty_query_processes(void* context, void* buf, unsigned long size, unsigned long* returned);

// The probe of a session's shell: 1 with `found` set to the id of a process
// of its job with a thread waiting for the console, else 0 (`found`
// untouched). Nothing is found for a shell that is not alive or has no job.
[[nodiscard]] int pty_job_waiting_for_input(long& found, const pty_process& proc);
