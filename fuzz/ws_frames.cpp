// The WebSocket frame decoder fed from the receive buffer in chunks whose
// sizes the input chooses, as a socket would hand them over. Queued answers
// are dropped between chunks as if flushed. Checked: buffer bounds, that
// payloads lie inside what was received, and that a finished transport stays
// finished.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "net/ws.h"

namespace {

struct received {
  const ws_conn* ws = nullptr;
  size_t frames = 0;
  size_t bytes = 0;
  uint32_t sum = 0;
  bool hold = false;  // the next frame is held, as a bridge short of queue room does
  size_t held_size = 0;
  bool held = false;
};

int on_binary(void* context, std::span<const uint8_t> payload) {
  auto& r = *static_cast<received*>(context);
  FUZZ_CHECK(payload.empty() ||
             (payload.data() >= r.ws->rx_buf.get() &&
              payload.data() + payload.size() <= r.ws->rx_buf.get() + r.ws->rx_len));
  // A held frame comes back first, unchanged.
  if (r.held) FUZZ_CHECK(payload.size() == r.held_size);
  r.held = false;
  if (r.hold) {
    r.hold = false;
    r.held = true;
    r.held_size = payload.size();
    return ws_frame_held;
  }
  // Touch every byte so the sanitizer sees any read outside the buffer.
  for (uint8_t b : payload) r.sum += b;
  ++r.frames;
  r.bytes += payload.size();
  return ws_frame_taken;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  ws_conn ws;
  FUZZ_CHECK(ws_alloc_buffers(ws) == 0);
  received r;
  r.ws = &ws;
  size_t fed = 0;
  while (input.remaining_bytes() > 0) {
    // Mostly small chunks, so frames split at every point; now and then as
    // much as the buffer takes.
    size_t want = input.ConsumeIntegralInRange<size_t>(1, 300);
    if (want > 290) want = ws_rx_capacity;
    std::vector<uint8_t> chunk = input.ConsumeBytes<uint8_t>(want);
    size_t room = ws.rx_cap - ws.rx_len;
    size_t n = std::min(room, chunk.size());
    if (n > 0) std::memcpy(ws.rx_buf.get() + ws.rx_len, chunk.data(), n);
    ws.rx_len += n;
    fed += n;

    r.hold = input.ConsumeBool();
    const int rc = ws_receive(ws, on_binary, &r);
    // A held frame stays at the front of the buffer.
    if (r.held) FUZZ_CHECK(rc == 0 && ws.rx_len >= r.held_size);
    FUZZ_CHECK(rc == 0 || rc == -1);
    FUZZ_CHECK(ws.rx_len <= ws.rx_cap && ws.tx_len <= ws.tx_cap);
    FUZZ_CHECK(fuzz::zero_terminated(ws.close_reason, sizeof ws.close_reason));
    FUZZ_CHECK(fuzz::zero_terminated(ws.error_text, sizeof ws.error_text));
    if (rc == -1) FUZZ_CHECK(ws.closed == 1 && ws.error_text[0] != '\0');
    if (ws.closed) {
      // A finished transport decodes nothing more.
      const size_t frames = r.frames;
      FUZZ_CHECK(ws_receive(ws, on_binary, &r) == 0 && r.frames == frames);
      break;
    }
    ws.tx_len = 0;  // as if the answers had been written out
  }
  FUZZ_CHECK(r.bytes <= fed);
  return 0;
}
