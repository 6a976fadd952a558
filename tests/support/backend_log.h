// What the dev backend's bridge endpoint recorded, read through its control
// API (tools/dev-backend/bridge.js): every frame with its connection,
// direction, kind and time; waiting for a message of the bridge; the
// connections it holds. POSIX only, like the end-to-end tests.
#pragma once

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/bridge_control.h"

namespace test_support {

// One frame as the backend recorded it.
struct frame {
  int seq = 0;       // the backend's number for it, from 1 (0: there was none)
  int conn = 0;      // the connection's number, from 1
  std::string dir;   // "in": from the bridge; "out": to it
  std::string kind;  // handshake, message, close, drop, closed, error, pause, fault, ...
  double ms = 0;     // the backend's clock when it was recorded, to a tenth
  std::string text;  // a message's text as received or sent
  bool found() const { return seq > 0; }
  // Whether it is a message of `type` (a JSON object whose first member says so).
  bool is(const std::string& type) const {
    return text.rfind("{\"type\":\"" + type + "\"", 0) == 0;
  }
};

// The frames to read: those after `since` up to and including `until`; with
// `has`, only those whose text holds it (the backend leaves the others out,
// so a test after a flood of output does not read the flood again).
struct frame_range {
  int since = 0;
  int until = INT_MAX;
  std::string has;
};

inline std::vector<frame> frames_of(const std::string& control_port,
                                    const frame_range& range = {}) {
  std::string path = "/log?since=" + std::to_string(range.since);
  if (!range.has.empty()) path += "&has=" + url_escape(range.has);
  // One frame a line: "seq conn dir kind ms text".
  std::istringstream lines(control(control_port, "GET", path));
  std::vector<frame> out;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    frame f;
    fields >> f.seq >> f.conn >> f.dir >> f.kind >> f.ms;
    if (f.seq > range.until) break;
    fields.get();  // the space before the text
    std::getline(fields, f.text);
    out.push_back(f);
  }
  return out;
}

// The messages the bridge sent in `range`, on connection `conn` (any when 0).
inline std::vector<frame> sent_messages(const std::string& control_port,
                                        const frame_range& range = {}, int conn = 0) {
  std::vector<frame> out;
  for (frame& f : frames_of(control_port, range))
    if ((conn == 0 || f.conn == conn) && f.dir == "in" && f.kind == "message")
      out.push_back(std::move(f));
  return out;
}

// The texts of `frames`, in order.
inline std::vector<std::string> texts(std::vector<frame> frames) {
  std::vector<std::string> out;
  for (frame& f : frames) out.push_back(std::move(f.text));
  return out;
}

// The first frame of `kind` on connection `conn`, or none.
inline const frame* find_frame(const std::vector<frame>& frames, int conn,
                               const std::string& kind) {
  for (const frame& f : frames)
    if (f.conn == conn && f.kind == kind) return &f;
  return nullptr;
}

// The number of the last frame recorded either way, 0 before the first.
inline int last_seq(const std::string& control_port) {
  std::string log = control(control_port, "GET", "/log");
  size_t line = log.rfind('\n', log.size() >= 2 ? log.size() - 2 : 0);
  return std::atoi(log.c_str() + (line == std::string::npos ? 0 : line + 1));
}

// The first message of `type` the bridge sent after `since` whose text holds
// `has`, waited for up to the time; not found() when none came.
inline frame wait_message(const std::string& control_port, const std::string& type,
                          const std::string& has, int since, int timeout_ms) {
  std::string reply =
      control(control_port, "GET",
              "/wait?since=" + std::to_string(since) + "&type=" + type + "&has=" + url_escape(has) +
                  "&timeoutMs=" + std::to_string(timeout_ms));
  frame f;
  size_t at = reply.find("\"seq\":");
  if (at == std::string::npos) return f;
  f.seq = std::atoi(reply.c_str() + at + 6);
  f.conn = std::atoi(number(reply, "conn").c_str());
  size_t ms = reply.find("\"ms\":");
  if (ms != std::string::npos) f.ms = std::strtod(reply.c_str() + ms + 5, nullptr);
  f.dir = "in";
  f.kind = "message";
  f.text = member(reply, "text");
  return f;
}

// The newest open connection on which a bridge has authenticated (as device
// `device_id`, when not empty), or 0.
inline int newest_connection(const std::string& control_port, const std::string& device_id = "") {
  std::string list = control(control_port, "GET", "/connections");
  int found = 0;
  for (size_t at = list.find("{\"id\":"); at != std::string::npos;
       at = list.find("{\"id\":", at + 1)) {
    // Up to the next connection: the identity object inside has braces of its own.
    size_t next = list.find("{\"id\":", at + 1);
    std::string entry = list.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if ((device_id.empty() ||
         entry.find("\"deviceId\":\"" + device_id + "\"") != std::string::npos) &&
        entry.find("\"authenticated\":true") != std::string::npos &&
        entry.find("\"ended\":false") != std::string::npos)
      found = std::stoi(entry.substr(6));
  }
  return found;
}

// The output events of session `id` after `since` up to and including `until`.
inline std::vector<frame> session_outputs(const std::string& control_port, const std::string& id,
                                          int since, int until = INT_MAX) {
  std::vector<frame> out;
  for (frame& f : sent_messages(control_port, {since, until, "\"sessionId\":\"" + id + "\""}))
    if (f.is("output") && member(f.text, "sessionId") == id) out.push_back(std::move(f));
  return out;
}

// What session `id` printed in those events, decoded.
inline std::string session_output(const std::string& control_port, const std::string& id, int since,
                                  int until = INT_MAX) {
  std::string all;
  for (const frame& f : session_outputs(control_port, id, since, until))
    all += unb64(member(f.text, "data"));
  return all;
}

}  // namespace test_support
