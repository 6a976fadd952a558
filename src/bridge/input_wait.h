// Detection of run steps that stop to read from their terminal (a prompt, a
// `read`, a password query). Every running step is probed at most every
// 250 ms once its last input is 500 ms old; on the second positive check in a
// row the pending output is flushed, step_awaiting_input is sent and the step
// loses its deadline and its one-shot close, so the agent can answer with
// "input" while the step keeps running.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "platform/input_wait.h"
#include "platform/pty.h"

struct bridge_conn;
struct pty_session;

// Least time between two checks of one session.
inline constexpr int64_t input_wait_interval_ms = 250;
// A check this soon (or sooner) after the last input only resets the count:
// the command is still taking in what it was just given.
inline constexpr int64_t input_wait_quiet_ms = 499;
// Positive checks in a row that report the wait (one check could catch a
// program between two reads of its input).
inline constexpr uint32_t input_wait_hits_to_fire = 2;

// Third phase of sessions_poll (phases.h): checks every running step as
// above and may send step_awaiting_input (at most once per wait). A check counts no hit
// while the terminal holds output not read yet (the command may well have
// finished and its shell be reading its next command), and the report waits
// for a later pass while the outbound queue has no room for it. The loop is
// asked to wake when each running step's next check falls due.
void steps_check_waiting(bridge_conn& conn);
