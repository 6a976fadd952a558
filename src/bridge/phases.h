// The bridge loop's per-pass session work, on top of the terminal sessions
// (sessions.h) and their steps (steps.h): reaping ended shells, deadlines,
// the waiting-for-input probe (input_wait.h) and the read phase, and the
// sessions' teardown when the bridge stops. The layers below never call up
// into this one: it drives them and reads what they return.
#pragma once

struct bridge_conn;
struct session_table;

// The per-pass session work of the bridge loop, run once per pass after the
// socket has been handled: reap ended shells, end steps past their deadline,
// report steps waiting for input, then write each terminal's queued input and
// read the terminals the loop's wait found ready and stream their output (a
// few rounds while they keep giving it); last, send the answer of a function
// call that finished on a thread of its own (router_poll). Each piece of work
// that sends first makes sure of the outbound queue's room and otherwise
// waits for a later pass. Work due at a time (a deadline, the next awaiting-
// input check, a closed shell's grace time) asks the loop to wake by then.
// Until the encrypted channel can carry events (the handshake of a new
// attempt is still going) nothing is done: output and ends wait in the
// terminals instead of being lost.
void sessions_poll(bridge_conn& conn);

// First phase of sessions_poll: collects the shells of closed sessions (killing
// those past their grace time), then ended shells: delivers what they printed
// before ending, ends their steps and sends their exit (over several passes
// when the queue runs short of room).
void sessions_reap(bridge_conn& conn);

// Second phase of sessions_poll: ends every step whose deadline has passed
// (step_done with exit code null, timed out), once what its terminal already
// held has been taken as its output and the queue has room for the end; for
// the others the loop is asked to wake by their deadline. A resumable
// session stays busy after that until its command's marker line comes: what
// the command prints meanwhile is idle output, the marker line itself is
// consumed, and a run is refused as busy while input is taken (a ^C ends it).
void steps_check_deadlines(bridge_conn& conn);

// Fourth phase of sessions_poll: queued input written to each live terminal
// as far as it takes it, and each terminal the loop found ready read, in slot
// order, for as long as it says it holds more (up to 32 KiB a pass), streamed
// as step output or, while no step runs, as idle output, its reads of the
// pass gathered into one output event where they make one; while the
// outbound queue has room for what a read may send (the next pass goes on
// from the first terminal left unread). A terminal that keeps giving only a
// few bytes at a time rests out of the wait for a moment between reads.
void sessions_read_output(bridge_conn& conn);

// Closes every live session's terminal when the bridge stops (no kill, no
// events) and waits for the shells to go, killing those that outlast their
// grace time; the slots stay allocated until their owner frees them.
void sessions_close_all(session_table& table);
