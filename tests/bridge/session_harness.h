// A bridge connection with its channel open and a session table, but no
// socket: what the engine sends is queued as real encrypted frames, which the
// harness decodes and decrypts as the backend would. Sessions run real shells
// on real terminals.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/conn.h"
#include "bridge/dispatch.h"
#include "bridge/phases.h"
#include "bridge/sessions.h"
#include "util/base64.h"

namespace harness {

// The value of a string member in a flat event text, or "" when absent.
inline std::string member(const std::string& event, const std::string& key) {
  std::string pat = "\"" + key + "\":\"";
  size_t at = event.find(pat);
  if (at == std::string::npos) return "";
  at += pat.size();
  return event.substr(at, event.find('"', at) - at);
}

inline bool has_member(const std::string& event, const std::string& key) {
  return event.find("\"" + key + "\":") != std::string::npos;
}

inline bool is_type(const std::string& event, const std::string& type) {
  return event.rfind("{\"type\":\"" + type + "\"", 0) == 0;
}

// The decoded "data" of an output event.
inline std::string data_of(const std::string& event) {
  std::string b64 = member(event, "data");
  std::string out(b64.size(), '\0');
  size_t n = base64_decode(std::span(reinterpret_cast<uint8_t*>(out.data()), out.size()), b64);
  out.resize(n);
  return out;
}

class bridge {
 public:
  explicit bridge(uint32_t capacity) : conn_(std::make_unique<bridge_conn>()) {
    unsetenv("BRIDGE_DEBUG_WIRE");
    EXPECT_EQ(ws_alloc_buffers(conn_->ws, bridge_queue_size), 0);
    std::memset(conn_->ciphers.send.key, 9, sizeof conn_->ciphers.send.key);
    conn_->ciphers.send.has_key = 1;
    conn_->handshake_done = 1;
    peer_ = conn_->ciphers.send;
    EXPECT_EQ(sessions_alloc(table_, capacity), 0);
    conn_->sessions = &table_;
    std::snprintf(conn_->api_url, sizeof conn_->api_url, "http://127.0.0.1:4000");
  }
  ~bridge() { sessions_close_all(table_); }

  bridge_conn& conn() { return *conn_; }
  session_table& table() { return table_; }

  // Hands one message to the dispatcher, then collects what it sent.
  void send(const std::string& message) {
    dispatch_message(*conn_, message);
    collect();
  }

  // One pass of session work, then collects what it sent.
  void pass() {
    sessions_poll(*conn_);
    collect();
  }

  // Runs passes until an event after index `from` satisfies `pred`; returns
  // its index, or -1 after `timeout_ms`.
  int wait_for(const std::function<bool(const std::string&)>& pred, size_t from = 0,
               int timeout_ms = 10000) {
    for (int waited = 0;; waited += poll_step_ms) {
      for (size_t i = from; i < events_.size(); ++i)
        if (pred(events_[i])) return static_cast<int>(i);
      if (waited >= timeout_ms) return -1;
      usleep(poll_step_ms * 1000);
      pass();
    }
  }
  int wait_type(const std::string& type, size_t from = 0, int timeout_ms = 10000) {
    return wait_for([&](const std::string& e) { return is_type(e, type); }, from, timeout_ms);
  }

  const std::vector<std::string>& events() const { return events_; }
  size_t count() const { return events_.size(); }

  // The decoded output of events [from, to) of one session.
  std::string output(const std::string& session_id, size_t from = 0,
                     size_t to = static_cast<size_t>(-1)) const {
    std::string out;
    for (size_t i = from; i < events_.size() && i < to; ++i)
      if (is_type(events_[i], "output") && member(events_[i], "sessionId") == session_id)
        out += data_of(events_[i]);
    return out;
  }

  // A live slot.
  pty_session* slot(const std::string& session_id) { return session_find(*conn_, session_id); }

 private:
  static constexpr int poll_step_ms = 5;

  // Takes the masked client frames out of the transmit buffer and decrypts them.
  void collect() {
    ws_conn& ws = conn_->ws;
    size_t at = 0;
    while (at + 2 <= ws.tx_len) {
      const uint8_t* f = ws.tx_buf.get() + at;
      size_t len = f[1] & 0x7f;
      size_t head = 2;
      if (len == 126) {
        len = (size_t{f[2]} << 8) | f[3];
        head = 4;
      } else if (len == 127) {
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | f[2 + i];
        head = 10;
      }
      const uint8_t* mask = f + head;
      std::vector<uint8_t> sealed(len);
      for (size_t i = 0; i < len; ++i) sealed[i] = f[head + 4 + i] ^ mask[i % 4];
      std::vector<uint8_t> plain(len);
      ptrdiff_t n = noise_decrypt(peer_, plain, {}, sealed);
      EXPECT_GE(n, 0);
      if (n >= 0)
        events_.emplace_back(reinterpret_cast<char*>(plain.data()), static_cast<size_t>(n));
      at += head + 4 + len;
    }
    ws.tx_len = 0;
  }

  std::unique_ptr<bridge_conn> conn_;
  session_table table_;
  cipher_state peer_{};
  std::vector<std::string> events_;
};

inline std::string b64(const std::string& data) {
  std::string out(base64_encoded_length(data.size()) + 1, '\0');
  out.resize(
      base64_encode(out, std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())));
  return out;
}

// A "run" message with the command Base64-encoded; `extra` is appended
// inside the object (",\"todoId\":\"t\"" and the like).
inline std::string run_message(const std::string& block, const std::string& command,
                               const std::string& extra = "") {
  return R"({"type":"run","blockId":")" + block + R"(","cmdB64":")" + b64(command) + "\"" + extra +
         "}";
}

}  // namespace harness
