// What the dev backend's bridge endpoint recorded, read through its control
// API: every frame with its connection, direction, kind and arrival time, and
// waiting for a message of the bridge. POSIX only, like the end-to-end tests.
#pragma once

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/bridge_control.h"

namespace test_support {

// One frame as the backend recorded it.
struct frame {
  int seq = 0;
  int conn = 0;
  std::string dir;   // "in": from the bridge; "out": to it
  std::string kind;  // handshake, message, close, drop, closed, error
  double ms = 0;
  std::string text;
};

// Every frame recorded after sequence number `since`.
inline std::vector<frame> frames_of(const std::string& control_port, int since = 0) {
  std::istringstream lines(control(control_port, "GET", "/log?since=" + std::to_string(since)));
  std::vector<frame> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    frame f;
    fields >> f.seq >> f.conn >> f.dir >> f.kind >> f.ms;
    fields.get();  // the space before the text
    std::getline(fields, f.text);
    out.push_back(f);
  }
  return out;
}

// The messages the bridge sent after `since`, on connection `conn` (any when 0).
inline std::vector<frame> sent_messages(const std::string& control_port, int conn = 0,
                                        int since = 0) {
  std::vector<frame> out;
  for (const frame& f : frames_of(control_port, since))
    if ((conn == 0 || f.conn == conn) && f.dir == "in" && f.kind == "message") out.push_back(f);
  return out;
}

// The first frame of `kind` on connection `conn`, or none.
inline const frame* find_frame(const std::vector<frame>& frames, int conn,
                               const std::string& kind) {
  for (const frame& f : frames)
    if (f.conn == conn && f.kind == kind) return &f;
  return nullptr;
}

// The sequence number of the last frame recorded, 0 before the first.
inline int last_seq(const std::string& control_port) {
  std::vector<frame> all = frames_of(control_port);
  return all.empty() ? 0 : all.back().seq;
}

// One message the bridge sent, as the backend recorded it.
struct event {
  int seq = 0;
  int conn = 0;
  std::string text;
  bool found() const { return seq > 0; }
};

// The first message of `type` after `since` whose text holds `has`, waiting
// for it up to the time; not found() when none came.
inline event wait_message(const std::string& control_port, const std::string& type,
                          const std::string& has, int since, int timeout_ms) {
  std::string reply =
      control(control_port, "GET",
              "/wait?since=" + std::to_string(since) + "&type=" + type + "&has=" + url_escape(has) +
                  "&timeoutMs=" + std::to_string(timeout_ms));
  event e;
  size_t at = reply.find("\"seq\":");
  if (at == std::string::npos) return e;
  e.seq = std::atoi(reply.c_str() + at + 6);
  size_t conn = reply.find("\"conn\":");
  if (conn != std::string::npos) e.conn = std::atoi(reply.c_str() + conn + 7);
  e.text = member(reply, "text");
  return e;
}

}  // namespace test_support
