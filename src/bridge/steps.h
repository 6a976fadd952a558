// Run steps: one command wrapped so that the shell prints a random end marker
// and the exit status after it, the marker's detection in the terminal's
// output, deadlines, the per-step output budgets (head, tail, line length) and
// the step's end. The pure pieces (marker scan, budgets, wrapper text) take a
// sink and plain records, so they can be driven without a connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bridge/events.h"

struct bridge_conn;
struct pty_session;
struct session_table;

// The marker field: "__BRIDGE_STEP_", 32 hex digits, "__" (48 characters).
inline constexpr size_t step_marker_size = 64;
inline constexpr size_t step_marker_length = 48;
// The kept end of a step's output beyond the head.
inline constexpr size_t output_tail_size = 14096;
// head_limit value meaning "no limit".
inline constexpr uint64_t output_unlimited = UINT64_MAX;
// line_limit value meaning "no limit".
inline constexpr int64_t output_no_line_limit = -1;
// Room for " ...[+N chars]" and for the truncation notice.
inline constexpr size_t output_line_notice_size = 32;
inline constexpr size_t output_truncation_notice_size = 96;

// The most the line limit makes of a chunk of `n` bytes: every byte at most
// once, and the notices of cut lines (the size of its copy).
constexpr size_t step_line_copy_size(size_t n) {
  return 2 * n + 64;
}

// Outbound queue room the end of a step may take: the notice of the line cut
// last, the truncation notice, the kept tail through the line limit, the last
// line notice, step_done and exit.
inline constexpr size_t step_end_queue_room =
    event_output_queue_room(output_line_notice_size) +
    event_output_queue_room(output_truncation_notice_size) +
    event_output_queue_room(step_line_copy_size(output_tail_size)) +
    event_output_queue_room(output_line_notice_size) + bridge_message_room(event_step_done_size) +
    bridge_message_room(event_exit_size);

// A step's output limits and counters, and the kept tail.
struct output_policy {
  uint64_t head_limit = 0;    // bytes passed on as they arrive; output_unlimited: all
  uint64_t tail_limit = 0;    // bytes kept from the end beyond the head; 0 keeps none
  int64_t line_limit = 0;     // longest line passed on; output_no_line_limit: any
  uint64_t head_sent = 0;     // bytes passed on under head_limit so far
  uint64_t total_seen = 0;    // every output byte of the step so far
  uint32_t truncated = 0;     // some byte went beyond head_limit
  uint32_t notice_sent = 0;   // the truncation notice has been sent
  uint64_t line_len = 0;      // bytes of the current line passed on
  uint64_t line_dropped = 0;  // bytes of the current line dropped by line_limit
  uint8_t tail[output_tail_size] = {};
  uint64_t tail_len = 0;
  // The last byte the line limit took was a carriage return (`line_cr`),
  // held back because its line was already cut (`cr_held`): followed by a
  // line feed it ends the line as usual; followed by anything else it starts
  // the line over (a progress line redrawn in place), and the redrawn line
  // gets the whole line limit again.
  uint32_t line_cr = 0;
  uint32_t cr_held = 0;
};

// Where output chunks go: send_output for a session, a capture in tests.
// `chunk` is valid only during the call.
struct output_sink {
  void (*send)(void* context, std::span<const uint8_t> chunk) = nullptr;
  void* context = nullptr;
};

// Sets the limits of the "output" mode (raw member text: "wide", "full",
// "raw"; anything else is the default) and zeroes every counter.
void step_set_mode(output_policy& policy, std::string_view mode);

// Zeroes every counter of the budget and keeps its limits: what follows is
// counted as if it were the first output.
void step_restart_budget(output_policy& policy);

// The head and tail budget: passes what fits under the head through the line
// limit to `sink`, keeps the latest bytes beyond it in the tail.
void step_emit(output_policy& policy, std::span<const uint8_t> bytes, const output_sink& sink);

// The line limit: sends `bytes` as one chunk with every line cut to
// line_limit bytes (never inside a UTF-8 character) and " ...[+N chars]"
// before the line feed that ends a cut line. A carriage return that is not
// followed by a line feed ends a line as well (before it the notice of a cut
// line, after it a line redrawn over the last). Counts carry over between
// calls.
void step_emit_line_limited(output_policy& policy, std::span<const uint8_t> bytes,
                            const output_sink& sink);

// At a step's end (and before step_awaiting_input): the notice of a line cut
// that no line feed ended; then, once, when output went beyond the head: the
// truncation notice, the kept tail (from its first whole UTF-8 character) and
// a last line notice. The bytes shown and the counts of the notices add up to
// all the output.
void step_finish(output_policy& policy, const output_sink& sink);

// Writes a fresh end marker into `out` (zero-terminated). Returns its length
// (48), or 0 when it would not fit in 63 characters.
size_t make_step_marker(std::span<char, step_marker_size> out);

// What one scan of the pending bytes found.
enum class marker_found { none, incomplete, not_a_marker, complete };

struct marker_scan {
  marker_found found = marker_found::none;
  size_t emit_len = 0;    // pending bytes from 0 to pass to the budget
  size_t keep_from = 0;   // pending bytes from here on are kept; complete: where the
                          // bytes after the marker line begin
  size_t at = 0;          // offset of the marker, when one was found
  int32_t exit_code = 0;  // complete: the status printed after the marker
};

// Looks for the marker line ("\r\n" or "\n", marker, ":", optional "-",
// digits, "\r\n" or "\n") in `pending`. Without a marker only an end that
// could still grow into the marker line is kept (a line break and the
// marker's first bytes, or those bytes alone), so everything else is passed
// on in the read it came in, and a line break right before a marker that is
// cut by a read boundary is never passed on. A console host's cursor codes
// around the line ("\x1b[?25l" before the marker, "\x1b[?25h" after the line)
// belong to the line.
marker_scan step_scan_marker(std::span<const uint8_t> pending, std::string_view marker);

// Appends terminal output to a running step's pending bytes, passes what is
// before the marker through the budget to `sink`, and returns 1 with
// `exit_code` set when the marker line completed (the caller ends the step;
// pending then holds only what followed the marker line, which is no longer
// the step's output), else 0. `bytes` must fit into what pending has left.
[[nodiscard]] int step_feed(pty_session& session, std::span<const uint8_t> bytes,
                            const output_sink& sink, int32_t& exit_code);

// The wrapper text written to the shell for one step whose command is typed
// into the terminal (where commands are not staged). With a session token it
// begins with "export QUILLMOTE_API_TOKEN='...' QUILLMOTE_API_URL='...'; "
// (each value one single-quoted shell word), plus the agentSettingsId when
// not empty; then "__QE='<marker>'; unset __QZ; command eval '<command>\n';
// __RC=$?; __QE=; printf '\n<marker>:%d\n' "$__RC"\n". The command is one quoted
// word (a quote inside becomes '\''), ends at its first zero byte and has
// its carriage returns made line feeds; through `command eval` an error the
// shell abandons a line for ends only the eval, with its status. __QE is the
// marker the shell's prompt prints should the line be abandoned all the same
// (an interrupt). Returns the length written into `out` (no terminator), or
// -1 when it does not fit.
[[nodiscard]] ptrdiff_t step_wrapper(std::span<char> out, std::string_view token,
                                     std::string_view api_url, std::string_view agent_settings_id,
                                     std::string_view marker, std::span<const uint8_t> command);

// Room the typed wrapper of `command` needs at most.
size_t step_wrapper_capacity(std::string_view token, std::string_view api_url, size_t marker_len,
                             std::span<const uint8_t> command);

// The wrapper for a command staged in the file at `path` (holding its
// step_script): the export words and __QE as above, then
// "__RC=0; command . '<path>' || __RC=$?; __QE=; printf '\n<marker>:%d\n'
// "$__RC"\n", the path one single-quoted word. Through `command`, an error in
// the file ends only the file's reading (status 2), not the wrapper's line,
// so the marker line still comes; the `||` keeps a `set -e` from ending the
// shell over that status. Returns the length, or -1 when it does not fit.
[[nodiscard]] ptrdiff_t step_wrapper_staged(std::span<char> out, std::string_view token,
                                            std::string_view api_url,
                                            std::string_view agent_settings_id,
                                            std::string_view marker, std::string_view path);

// Room the staged wrapper needs at most.
size_t step_wrapper_staged_capacity(std::string_view token, std::string_view api_url,
                                    size_t marker_len, std::string_view path);

// What a staged file holds: "eval '<command>\n'\n", the command quoted as in
// step_wrapper (up to its first zero byte, carriage returns made line feeds,
// as the terminal would have delivered it), so the shell parses all of it
// before it runs any of it, and its errors name no file: they read as those
// of the typed form, "eval" and the command's own line numbers. Returns the
// length, or -1 when it does not fit (step_script_capacity always does).
[[nodiscard]] ptrdiff_t step_script(std::span<char> out, std::span<const uint8_t> command);
size_t step_script_capacity(std::span<const uint8_t> command);

// True when `text` holds one of the terminal's control characters (^C, ^\,
// ^D, DEL, ^U), which typed would act rather than arrive.
bool step_has_terminal_controls(std::string_view text);

// The most the terminal takes in line-editing mode at once, and the longest
// line it keeps: its 4096-byte buffer less one byte. A longer line loses its
// rest.
inline constexpr size_t step_terminal_line_max = 4095;

// True when no line of `text` (ended by a line feed, or a carriage return,
// which the terminal reads as one) is longer than step_terminal_line_max.
bool step_fits_terminal_lines(std::string_view text);

enum class step_start { started, out_of_memory, wrapper_too_large };

// Starts a step on an idle session: block id, marker, deadline ("timeoutMs")
// and output mode ("output") from the run message `message`; what the
// terminal holds as output goes on as idle output and what sits unread in its
// input is discarded (it belongs to no step); run_started (`created` when the
// message made the session), then the wrapper into the terminal. On POSIX
// every command is staged in a private file the wrapper has the shell read;
// where it cannot be staged it is typed all the same, or refused as too large
// when the terminal would cut one of its lines or take one of its bytes as a
// control character. A failed write ends the step at once (step_done, exit
// code null). Returns started also then; the two refusals leave the session
// idle.
[[nodiscard]] step_start step_begin(bridge_conn& conn, pty_session& session,
                                    std::string_view message, std::string_view block_id,
                                    std::span<const uint8_t> command, bool created);

// Returns the session to idle; a one-shot session is killed and freed
// (session_free). The step's staged command file is removed.
void step_end(session_table& table, pty_session& session);

// Ends a step at its deadline in a session that outlives it: idle, but its
// marker is kept and looked for in what the command prints from now on (the
// session stays busy until its line has come).
void step_end_late(pty_session& session);

// Forgets a running step without any event (the bridge is stopping): its
// staged command file is removed.
void step_drop(pty_session& session);

// Handles bytes read from a session's terminal as the read phase does: idle
// output as it is (a timed-out step's marker line taken out of it), step
// output through the marker scan and the budget (ending the step when the
// marker line completes). `bytes` must fit what pending has
// left (step_read_room) while a step runs.
void step_take_output(bridge_conn& conn, pty_session& session, std::span<const uint8_t> bytes);

// How many bytes the next read of a session's terminal may take: 4096, or
// less while a step's pending bytes leave less room.
size_t step_read_room(const pty_session& session);

// The budget of a session's running step, its output going to send_output.
void emit_output(bridge_conn& conn, pty_session& session, std::span<const uint8_t> bytes);
void finish_output(bridge_conn& conn, pty_session& session);
// For a step ended before its marker line: what pending still holds goes
// through the budget (it is the step's output), then finish_output.
void flush_output(bridge_conn& conn, pty_session& session);
// Outbound queue room that flush_output and the end notices after it take.
size_t flush_output_queue_room(const pty_session& session);

// Takes what the session's terminal holds now, read by read while the queue
// has room for a read, through the step's marker scan and budget (or as idle
// output), at most `drain_reads_max` reads counted in the session's
// drain_reads. Returns true when the terminal gave all it held (a short read,
// or the bound), false when it waits for queue room; the step may have ended
// and a one-shot session closed meanwhile.
inline constexpr uint32_t session_drain_reads_max = 64;
[[nodiscard]] bool session_drain_terminal(bridge_conn& conn, pty_session& s);

// Notes a running step's output for the checks: whether it now ends like a
// prompt, with visible text after its last line feed.
void input_wait_note_output(pty_session& s, std::span<const uint8_t> bytes);
