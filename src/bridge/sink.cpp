#include "bridge/sink.h"

#include "bridge/events.h"

namespace {

int reply_through_sink(void* context, std::string_view message) {
  const event_sink& sink = *static_cast<const event_sink*>(context);
  const int r = sink_send(sink, message);
  if (r == sink_queued) {
    // The agent waits on a reply: it does not wait for the pass's terminal
    // reads to end too.
    sink_push(sink);
    return reply_taken;
  }
  // Only a message too long for any frame is refused for good; a full queue
  // drains as the backend reads, and a channel that is down comes back with
  // the next connection.
  return message.size() > bridge_send_max ? reply_refused : reply_later;
}

}  // namespace

int sink_send(const event_sink& sink, std::string_view text) {
  return sink.send ? sink.send(sink.context, text) : sink_closed;
}

bool sink_has_room(const event_sink& sink, size_t room) {
  // Output kept gathered from an earlier pass leaves before whatever the
  // room is asked for: it is asked for too.
  if (sink.gather) room += output_gather_room(*sink.gather);
  return !sink.has_room || sink.has_room(sink.context, room);
}

void sink_push(const event_sink& sink) {
  if (sink.push) sink.push(sink.context);
}

function_reply sink_reply(const event_sink& sink) {
  return function_reply{reply_through_sink, const_cast<event_sink*>(&sink)};
}
