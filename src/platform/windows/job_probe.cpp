// The awaiting-input probe of a pseudo-console session: the processes of the
// shell's job, looked up in the system's process and thread list, one of them
// with a thread waiting for a reply (a console read).
#include <windows.h>
#include <winternl.h>

#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/windows/pty_windows.h"

// The layouts read below, checked against the system's own declarations.
static_assert(sizeof(void*) == 8, "the process and thread layouts are those of x86-64");
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, NextEntryOffset) == pty_process_next_offset);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, NumberOfThreads) == pty_process_threads_offset);
static_assert(offsetof(SYSTEM_PROCESS_INFORMATION, UniqueProcessId) == pty_process_id_offset);
static_assert(sizeof(SYSTEM_THREAD_INFORMATION) == pty_thread_record_size);
static_assert(offsetof(SYSTEM_THREAD_INFORMATION, ThreadState) == pty_thread_state_offset);
static_assert(offsetof(SYSTEM_THREAD_INFORMATION, WaitReason) == pty_thread_wait_reason_offset);
static_assert(offsetof(JOBOBJECT_BASIC_PROCESS_ID_LIST, ProcessIdList) == pty_job_list_header_size);
static_assert(sizeof(ULONG_PTR) == pty_job_list_id_size);

namespace {

// NTSTATUS values of the process-list query.
constexpr long status_info_length_mismatch = static_cast<long>(0xC0000004L);
constexpr long status_not_implemented = static_cast<long>(0xC0000002L);
// SystemProcessInformation.
constexpr int system_process_information = 5;
// The largest buffer a query takes (its size is a 32-bit count).
constexpr size_t query_size_max = ULONG_MAX;

uint32_t read_u32(std::span<const uint8_t> bytes, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

uint64_t read_u64(std::span<const uint8_t> bytes, size_t at) {
  uint64_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

bool listed(std::span<const uint64_t> ids, uint64_t id) {
  for (uint64_t x : ids)
    if (x == id) return true;
  return false;
}

// Where the thread records start in an entry: the first entry with threads
// and a successor shows it (its length less its thread records); else the
// documented header size.
size_t thread_records_offset(std::span<const uint8_t> snapshot) {
  size_t at = 0;
  while (at + pty_process_threads_offset + sizeof(uint32_t) <= snapshot.size()) {
    uint32_t next = read_u32(snapshot, at + pty_process_next_offset);
    uint32_t threads = read_u32(snapshot, at + pty_process_threads_offset);
    if (next == 0) break;
    if (threads != 0) {
      uint64_t records = uint64_t{threads} * pty_thread_record_size;
      // A length no longer than its records (which cannot be) counts as none.
      return next > records ? static_cast<size_t>(next - records) : pty_process_header_size;
    }
    if (next > snapshot.size() - at) break;
    at += next;
  }
  return pty_process_header_size;
}

// Whether the entry at `at` has a thread waiting for a reply; thread records
// past the end of the snapshot are not looked at.
bool has_waiting_thread(std::span<const uint8_t> snapshot, size_t at, size_t header) {
  uint32_t threads = read_u32(snapshot, at + pty_process_threads_offset);
  if (header > snapshot.size() - at) return false;
  size_t first = at + header;
  for (uint32_t t = 0; t < threads; ++t) {
    size_t record = first + size_t{t} * pty_thread_record_size;
    if (record > snapshot.size() || snapshot.size() - record < pty_thread_record_size) break;
    if (read_u32(snapshot, record + pty_thread_state_offset) == pty_thread_state_waiting &&
        read_u32(snapshot, record + pty_thread_wait_reason_offset) == pty_wait_reason_lpc_reply)
      return true;
  }
  return false;
}

using nt_query_system_information_fn = LONG(WINAPI*)(int, PVOID, ULONG, PULONG);

// NtQuerySystemInformation, looked up once per process; null when ntdll does
// not have it.
nt_query_system_information_fn nt_query_system_information() {
  static bool looked_up = false;
  static nt_query_system_information_fn found = nullptr;
  if (!looked_up) {
    looked_up = true;
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    FARPROC p = ntdll != nullptr ? GetProcAddress(ntdll, "NtQuerySystemInformation") : nullptr;
    if (p != nullptr)
      found = reinterpret_cast<nt_query_system_information_fn>(reinterpret_cast<void (*)()>(p));
  }
  return found;
}

}  // namespace

int pty_job_process_ids(pty_id_list& out, pty_job_query query, void* context) {
  out = pty_id_list{};
  size_t room = pty_job_first_ids;
  for (int attempt = 1; attempt <= pty_job_max_queries; ++attempt) {
    if (room > (query_size_max - pty_job_list_header_size) / pty_job_list_id_size) return -1;
    size_t size = pty_job_list_header_size + pty_job_list_id_size * room;
    std::unique_ptr<uint8_t[], pty_heap_free> buf(static_cast<uint8_t*>(std::malloc(size)));
    if (!buf) return -1;
    std::memset(buf.get(), 0, pty_job_list_header_size);
    unsigned long error = query(context, buf.get(), static_cast<unsigned long>(size));
    std::span<const uint8_t> bytes(buf.get(), size);
    bool more = error == ERROR_MORE_DATA;
    if (error != 0 && !more) return -1;
    if (!more || attempt == pty_job_max_queries) {
      size_t count = read_u32(bytes, sizeof(uint32_t));
      if (count > room) count = room;
      if (count == 0) return -1;
      std::unique_ptr<uint64_t[], pty_heap_free> ids(
          static_cast<uint64_t*>(std::malloc(count * sizeof(uint64_t))));
      if (!ids) return -1;
      for (size_t i = 0; i < count; ++i)
        ids[i] = read_u64(bytes, pty_job_list_header_size + i * pty_job_list_id_size);
      out.ids = std::move(ids);
      out.count = count;
      return 0;
    }
    room = size_t{read_u32(bytes, 0)} + pty_job_extra_ids;
  }
  return -1;
}

int pty_process_snapshot(pty_snapshot& out, pty_system_query query, void* context) {
  out = pty_snapshot{};
  size_t size = pty_snapshot_first_size;
  for (int attempt = 1; attempt <= pty_snapshot_max_queries; ++attempt) {
    std::unique_ptr<uint8_t[], pty_heap_free> buf(static_cast<uint8_t*>(std::malloc(size)));
    if (!buf) return -1;
    unsigned long returned = 0;
    long status = query(context, buf.get(), static_cast<unsigned long>(size), &returned);
    if (status >= 0) {
      out.bytes = std::move(buf);
      out.size = returned != 0 && returned <= size ? returned : size;
      return 0;
    }
    if (status != status_info_length_mismatch) return -1;
    size_t need = returned != 0 ? returned : 2 * size;
    if (need > query_size_max - pty_snapshot_extra_size) return -1;
    size = need + pty_snapshot_extra_size;
  }
  return -1;
}

uint64_t pty_snapshot_find_waiting(std::span<const uint8_t> snapshot,
                                   std::span<const uint64_t> ids) {
  const size_t header = thread_records_offset(snapshot);
  size_t at = 0;
  while (snapshot.size() - at >= pty_process_id_offset + sizeof(uint64_t)) {
    uint64_t pid = read_u64(snapshot, at + pty_process_id_offset);
    if (pid != 0 && listed(ids, pid) && has_waiting_thread(snapshot, at, header)) return pid;
    uint32_t next = read_u32(snapshot, at + pty_process_next_offset);
    if (next == 0 || next > snapshot.size() - at) break;
    at += next;
  }
  return 0;
}

unsigned long pty_query_job(void* context, void* buf, unsigned long size) {
  if (QueryInformationJobObject(static_cast<HANDLE>(context), JobObjectBasicProcessIdList, buf,
                                size, nullptr))
    return 0;
  return GetLastError();
}

long pty_query_processes(void*, void* buf, unsigned long size, unsigned long* returned) {
  nt_query_system_information_fn query = nt_query_system_information();
  if (query == nullptr) return status_not_implemented;
  ULONG got = 0;
  LONG status = query(system_process_information, buf, size, &got);
  *returned = got;
  return status;
}

int pty_job_waiting_for_input(long& found, const pty_process& proc) {
  if (proc.alive != 1 || proc.job == nullptr) return 0;
  pty_id_list ids;
  if (pty_job_process_ids(ids, pty_query_job, proc.job) != 0) return 0;
  if (nt_query_system_information() == nullptr) return 0;
  pty_snapshot snapshot;
  if (pty_process_snapshot(snapshot, pty_query_processes, nullptr) != 0) return 0;
  uint64_t pid =
      pty_snapshot_find_waiting(std::span<const uint8_t>(snapshot.bytes.get(), snapshot.size),
                                std::span<const uint64_t>(ids.ids.get(), ids.count));
  if (pid == 0) return 0;
  found = static_cast<long>(pid);
  return 1;
}
