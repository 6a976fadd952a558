// The inbound message dispatcher and the session engine behind it, driven by
// a sequence of records split at 0xFF bytes (a byte no JSON text holds):
//
//   O<bytes>  what the terminals print next; "@@" stands for the end marker
//             of the step that reads it, so steps can also finish
//   X<code>   every live shell ends with that exit code
//   F         the next terminal write fails
//   anything else is one decrypted backend message for dispatch_message
//
// After each record one pass of sessions_poll runs. Nothing is executed and
// no file outside a scratch home is written: the terminal layer below is a
// fake, and function calls stop at a stub that only checks what reached it
// (so neither the file writer nor the tool probe is linked in at all). Every
// event sent is decrypted back and must be one well-formed JSON object with a
// "type". FUZZ_SHOW_EVENTS=1 prints them.
#include "bridge/dispatch.h"

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <array>

#include "bridge/conn.h"
#include "bridge/phases.h"
#include "bridge/sessions.h"
#include "crypto/noise.h"
#include "functions/router.h"
#include "fuzz_support.h"
#include "platform/posix/pty_posix.h"
#include "util/json.h"

namespace {

// A session every input starts with, so that "input" and resumed "run"
// messages can name it.
constexpr char known_session[] = "11111111-2222-4333-8444-555555555555";
constexpr uint32_t table_size = 4;
constexpr int fake_master_base = 100000;  // never an open descriptor
constexpr uint8_t record_separator = 0xFF;

bridge_conn* conn = nullptr;
session_table* table = nullptr;
cipher_state receiver{};  // decrypts what the bridge sends
std::string_view current_message;

struct fake_terminals {
  std::vector<uint8_t> output;  // printed by "the shells", handed out by pty_read
  size_t output_pos = 0;
  bool end_all = false;
  int exit_code = 0;
  bool fail_write = false;
  int next_pid = 0;
} fake;

pty_session* session_of(const pty_process& proc) {
  for (uint32_t i = 0; i < table->capacity; ++i)
    if (&table->slots[i].pty == &proc) return &table->slots[i];
  return nullptr;
}

void check_event(std::span<const uint8_t> frame_payload) {
  std::vector<uint8_t> plain(frame_payload.size());
  const ptrdiff_t n = noise_decrypt(receiver, plain, {}, frame_payload);
  FUZZ_CHECK(n >= 0);
  std::string_view text(reinterpret_cast<const char*>(plain.data()), static_cast<size_t>(n));
  FUZZ_CHECK(!text.empty() && text[0] == '{');
  FUZZ_CHECK(json_skip_value(text.data(), text.data() + text.size()) == text.data() + text.size());
  json_kind kind{};
  std::string_view type;
  FUZZ_CHECK(json_find(kind, type, text, "type") && kind == json_kind::string);
  // FUZZ_SHOW_EVENTS=1 prints every event, to see what a seed reaches.
  static const bool show = std::getenv("FUZZ_SHOW_EVENTS") != nullptr;
  if (show) std::fprintf(stderr, "event %.*s\n", static_cast<int>(text.size()), text.data());
}

// Takes apart the masked client frames the bridge queued and checks each.
void drain_sent() {
  ws_conn& ws = conn->ws;
  size_t pos = 0;
  while (pos < ws.tx_len) {
    const uint8_t* f = ws.tx_buf.get() + pos;
    const size_t avail = ws.tx_len - pos;
    FUZZ_CHECK(avail >= 6 && (f[1] & 0x80));
    uint64_t length = f[1] & 0x7F;
    size_t header = 2;
    if (length == 126) {
      length = (uint64_t{f[2]} << 8) | f[3];
      header = 4;
    } else if (length == 127) {
      length = 0;
      for (int i = 0; i < 8; ++i) length = (length << 8) | f[2 + i];
      header = 10;
    }
    FUZZ_CHECK(avail >= header + 4 && length <= avail - header - 4);
    const uint8_t* mask = f + header;
    std::vector<uint8_t> payload(f + header + 4, f + header + 4 + length);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    if ((f[0] & 0x0F) == ws_op_binary) check_event(payload);
    pos += header + 4 + static_cast<size_t>(length);
  }
  ws.tx_len = 0;
}

void start_input() {
  sessions_close_all(*table);
  fake = fake_terminals{};
  for (uint32_t i = 0; i < table->capacity; ++i) table->slots[i] = pty_session{};
  pty_session& s = table->slots[0];
  std::memcpy(s.session_id, known_session, sizeof known_session);
  s.in_use = 1;
  table->live_end = 1;
  FUZZ_CHECK(pty_spawn(s.pty, nullptr) == 0);
  s.last_activity_ms = monotonic_ms();

  conn->ws.closed = 0;
  conn->ws.close_sent = 0;
  conn->ws.tx_len = 0;
  conn->ws.rx_len = 0;
  conn->stop = 0;
  conn->session_token[0] = '\0';
  conn->ciphers.send.nonce = 0;
  receiver = conn->ciphers.send;
}

void handle_record(std::span<const uint8_t> record) {
  if (record.empty()) return;
  switch (record[0]) {
    case 'O':
      fake.output.assign(record.begin() + 1, record.end());
      fake.output_pos = 0;
      break;
    case 'X':
      fake.end_all = true;
      fake.exit_code = record.size() > 1 ? static_cast<int8_t>(record[1]) : 0;
      break;
    case 'F':
      fake.fail_write = true;
      break;
    default: {
      // As the loop does: the plaintext sits in the connection's buffer.
      const size_t n = std::min(record.size(), sizeof conn->message_buf);
      std::memcpy(conn->message_buf, record.data(), n);
      current_message = std::string_view(reinterpret_cast<const char*>(conn->message_buf), n);
      dispatch_message(*conn, current_message);
      current_message = {};
      break;
    }
  }
  sessions_poll(*conn);
  drain_sent();
  for (uint32_t i = 0; i < table->capacity; ++i) {
    const pty_session& s = table->slots[i];
    FUZZ_CHECK(s.pending_len <= sizeof s.pending);
    FUZZ_CHECK(s.state == session_state::idle || s.state == session_state::running);
    FUZZ_CHECK(s.block_id_len < sizeof s.block_id && s.marker_len < sizeof s.marker);
  }
}

}  // namespace

// ---- The fake terminal layer: shells that never run.

pty_text tools_path_entry() {
  return pty_text(strdup("PATH=/usr/bin:/bin"));
}

int pty_spawn(pty_process& proc, const char*) {
  proc.master = fake_master_base + fake.next_pid;
  proc.pid = 2000000000 + fake.next_pid++;  // above any real pid
  proc.alive = 1;
  return 0;
}

int pty_write_all_within(const pty_process& proc, const void* data, size_t len, int) {
  FUZZ_CHECK(proc.master >= fake_master_base);
  const auto* bytes = static_cast<const uint8_t*>(data);
  volatile uint8_t sink = 0;
  for (size_t i = 0; i < len; ++i) sink = sink ^ bytes[i];
  if (fake.fail_write) {
    fake.fail_write = false;
    return -1;
  }
  return 0;
}

int pty_write_all(const pty_process& proc, const void* data, size_t len) {
  return pty_write_all_within(proc, data, len, pty_write_limit_ms);
}

std::ptrdiff_t pty_write_some(const pty_process& proc, const void* data, size_t len) {
  return pty_write_all(proc, data, len) == 0 ? static_cast<std::ptrdiff_t>(len) : -1;
}

int pty_flush_input(const pty_process& proc) {
  FUZZ_CHECK(proc.master >= fake_master_base || proc.master == -1);
  return proc.master < 0 ? -1 : 0;
}

bool pty_output_waiting(const pty_process& proc) {
  FUZZ_CHECK(proc.master >= fake_master_base || proc.master == -1);
  return false;
}

size_t pty_output_available(const pty_process& proc) {
  FUZZ_CHECK(proc.master >= fake_master_base || proc.master == -1);
  if (proc.master < 0) return 0;
  return fake.output.size() - fake.output_pos;
}

std::ptrdiff_t pty_read(const pty_process& proc, void* buf, size_t cap) {
  if (proc.master < 0) return -1;
  FUZZ_CHECK(proc.master >= fake_master_base);
  const pty_session* s = session_of(proc);
  // The output goes to a running step when there is one.
  if (s && s->state == session_state::idle) {
    for (uint32_t i = 0; i < table->capacity; ++i)
      if (table->slots[i].in_use && table->slots[i].state == session_state::running) return 0;
  }
  auto* out = static_cast<uint8_t*>(buf);
  size_t n = 0;
  while (n < cap && fake.output_pos < fake.output.size()) {
    const size_t left = fake.output.size() - fake.output_pos;
    const uint8_t* p = fake.output.data() + fake.output_pos;
    if (left >= 2 && p[0] == '@' && p[1] == '@' && s && s->marker_len > 0) {
      if (cap - n < s->marker_len) break;
      std::memcpy(out + n, s->marker, s->marker_len);
      n += s->marker_len;
      fake.output_pos += 2;
      continue;
    }
    out[n++] = *p;
    ++fake.output_pos;
  }
  return static_cast<std::ptrdiff_t>(n);
}

int pty_try_reap(pty_process& proc, int& exit_code) {
  if (!proc.alive || !fake.end_all) return 0;
  proc.alive = 0;
  exit_code = fake.exit_code;
  return 1;
}

void pty_kill(pty_process& proc) {
  FUZZ_CHECK(proc.master >= fake_master_base || proc.master == -1);
}

void pty_close_within(pty_process& proc, int) {
  proc = pty_process{};
}

void pty_close(pty_process& proc) {
  pty_close_within(proc, pty_close_grace_ms);
}

wait_handle pty_output_handle(const pty_process&) {
  return wait_none;  // nothing to wait on: every pass reads the fake output
}

wait_handle pty_end_handle(const pty_process&) {
  return wait_none;
}

size_t pty_reap_closed() {
  return 0;  // a fake shell is gone as soon as it is closed
}

int64_t pty_closed_due_ms() {
  return 0;
}

size_t pty_wait_closed(int) {
  return 0;
}

// ---- Function calls end here: the envelope was checked, nothing runs.
void router_handle(function_note&, const function_reply& reply, std::string_view payload,
                   std::string_view request_id) {
  // The answer would go to this connection's sink.
  FUZZ_CHECK(reply.context == &conn->events);
  const std::string_view m = current_message;
  FUZZ_CHECK(payload.data() >= m.data() && payload.data() + payload.size() <= m.data() + m.size());
  FUZZ_CHECK(!payload.empty() && payload[0] == '{');
  FUZZ_CHECK(!request_id.empty());
}

// No call ever runs on a thread here, so there is nothing to answer or stop.
bool router_poll(const function_reply&) {
  return false;
}
void router_stop(const function_reply&) {}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string home = fuzz::make_scratch_home();
  setenv("TMPDIR", home.c_str(), 1);
  max_sessions = table_size;
  table = new session_table;
  FUZZ_CHECK(sessions_alloc(*table, table_size) == 0);
  conn = new bridge_conn;
  FUZZ_CHECK(ws_alloc_buffers(conn->ws, bridge_queue_size) == 0);
  conn->handshake_done = 1;
  conn->identity_sent = 1;
  conn->sessions = table;
  conn->device_id = "fuzz-device";
  conn->device_secret = "fuzz-secret";
  for (size_t i = 0; i < noise_key_len; ++i) conn->ciphers.send.key[i] = static_cast<uint8_t>(i);
  conn->ciphers.send.has_key = 1;
  conn->ciphers.recv = conn->ciphers.send;
  std::snprintf(conn->api_url, sizeof conn->api_url, "http://127.0.0.1:8787");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  start_input();
  size_t start = 0;
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || data[i] == record_separator) {
      handle_record(std::span<const uint8_t>(data + start, i - start));
      start = i + 1;
    }
  }
  return 0;
}
