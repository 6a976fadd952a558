// Run steps: one command wrapped so that the shell prints a random end marker
// and the exit status after it, the marker's detection in the terminal's
// output, deadlines, the per-step output budgets (head, tail, line length) and
// the step's end, on top of the terminal sessions (sessions.h), with the
// output budgets below them (budget.h). The pure pieces (marker scan,
// budgets, wrapper text) take a sink and plain records, so they can be
// driven without a connection. Nothing here calls up into the loop's phases
// (phases.h, input_wait.h): they drive the steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "bridge/budget.h"
#include "bridge/events.h"
#include "bridge/sessions.h"

struct bridge_conn;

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
