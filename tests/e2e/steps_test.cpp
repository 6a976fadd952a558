// Run steps end to end, as an agent drives them: commands of any length and
// shape, output that trickles out, a background job still printing when the
// step ends, function calls that must not hold the loop. The real program,
// enrolled with a token against the dev backend in a temporary HOME whose
// TMPDIR is its own; what it sends is read back from the backend's log, with
// the times the backend received it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/backend_log.h"
#include "support/bridge_control.h"
#include "support/enrolled_bridge.h"
#include "support/test_support.h"
#include "support/utf8_check.h"

namespace {

using test_support::b64;
using test_support::frame;
using test_support::input_message;
using test_support::kernel_numbers_as_built;
using test_support::member;
using test_support::run_message;
using test_support::unb64;

// A last line that makes any command longer than the terminal takes at once,
// so that it is staged in a file rather than typed.
const std::string long_tail = "\n# " + std::string(5000, 'p');

class Steps : public test_support::enrolled_bridge_suite<Steps> {
 protected:
  static std::string tmp() { return device_->home().file("tmp"); }

  // What the bridge's temporary directory holds (the sessions' default
  // directory, and whatever staging left behind).
  // The sessions' start directory in TMPDIR: per user.
  static std::string start_dir_name() { return "quillmote-" + std::to_string(geteuid()); }

  static std::set<std::string> tmp_entries() {
    std::set<std::string> names;
    DIR* d = opendir(tmp().c_str());
    if (!d) return names;
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        names.insert(e->d_name);
    closedir(d);
    return names;
  }

  // The output events of session `id` in messages (since, until].
  static std::vector<frame> outputs(const std::string& id, int since, int until = INT_MAX) {
    return test_support::session_outputs(control_port(), id, since, until);
  }

  // Starts `command` in a new session: its run_started.
  frame start(const std::string& block, const std::string& command, const std::string& extra = "") {
    send(run_message(block, command, extra));
    frame started = wait("run_started", "\"blockId\":\"" + block + "\"", since_);
    EXPECT_TRUE(started.found()) << block;
    return started;
  }
  static frame done_of(const std::string& id, int since,
                       int timeout_ms = test_support::bridge_event_timeout_ms) {
    return wait("step_done", "\"sessionId\":\"" + id + "\"", since, timeout_ms);
  }

  // A session that outlives its steps: one that stopped for input once.
  std::string resumable_session() {
    frame started = start("keep", "read answer; echo \"got $answer\"");
    std::string id = member(started.text, "sessionId");
    EXPECT_TRUE(wait("step_awaiting_input", "\"sessionId\":\"" + id + "\"", since_).found())
        << bridge_->err();
    send(input_message(id, "yes\n"));
    frame done = done_of(id, since_);
    EXPECT_TRUE(done.found());
    EXPECT_EQ(output(id, started.seq, done.seq), "got yes\r\n");
    return id;
  }
};

// Each runs in its own session at the same time as the others, in "raw"
// mode so that nothing of the output is cut.
TEST_F(Steps, CommandsOfAnyLengthRunByteForByte) {
  struct command_case {
    const char* block;
    std::string command;
    std::string output;
    int code;
  };
  const std::string long_z(5000, 'z');
  const command_case cases[] = {
      // The line editor kept 4095 bytes of this line: the pipe never ran.
      {"line6000", "echo " + std::string(6000, 'x') + " | wc -c", "6001\r\n", 0},
      // ... and nothing at all of this one.
      {"line20000", "v=" + std::string(20000, 'y') + "; echo ${#v}; (exit 4)", "20000\r\n", 4},
      {"heredoc",
       "cat <<'EOF'\nfirst\n" + long_z + "\nlast 'quoted' $HOME `x`\nEOF\necho after; (exit 3)",
       "first\r\n" + long_z + "\r\nlast 'quoted' $HOME `x`\r\nafter\r\n", 3},
      // A carriage return is what the terminal would have delivered: a line feed.
      {"cr", "printf '%s' 'a\rb' | od -An -tx1", " 61 0a 62\r\n", 0},
      // Unbalanced text in a staged command is its own error, not a stuck shell.
      {"unbalanced", "echo 'never closed" + long_tail, "", 2},
  };
  for (const command_case& c : cases) send(run_message(c.block, c.command, R"(,"output":"raw")"));
  for (const command_case& c : cases) {
    SCOPED_TRACE(c.block);
    frame started = wait("run_started", std::string("\"blockId\":\"") + c.block + "\"", since_);
    ASSERT_TRUE(started.found());
    std::string id = member(started.text, "sessionId");
    frame done = done_of(id, since_);
    ASSERT_TRUE(done.found()) << bridge_->err();
    EXPECT_NE(done.text.find("\"exitCode\":" + std::to_string(c.code) + ",\"timedOut\":false"),
              std::string::npos)
        << done.text;
    std::string out = output(id, since_, done.seq);
    if (c.code == 2) {
      EXPECT_NE(out.find("nterminated"), std::string::npos) << out;  // the shell's message
    } else {
      EXPECT_EQ(out, c.output);
    }
  }
  // Every staged command is gone again.
  EXPECT_EQ(tmp_entries(), std::set<std::string>{start_dir_name()});
}

// A long command is read by the shell from a file only this user can read,
// in a directory only this user can enter, and the file is gone once the step
// has ended, however it ended.
TEST_F(Steps, TheStagedCommandIsPrivateAndGoneAtEveryEnd) {
  const std::string inspect =
      "for f in /proc/$$/fd/*; do p=$(readlink \"$f\"); case \"$p\" in "
      "\"$TMPDIR\"/quillmote-step-*/command) d=${p%/command}; stat -c %a \"$p\" \"$d\"; "
      "[ -O \"$p\" ] && [ -O \"$d\" ] && echo owned;; esac; done" +
      long_tail;
  frame started = start("inspect", inspect);
  std::string id = member(started.text, "sessionId");
  frame done = done_of(id, since_);
  ASSERT_TRUE(done.found());
  EXPECT_EQ(output(id, since_, done.seq), "600\r\n700\r\nowned\r\n");
  EXPECT_EQ(tmp_entries(), std::set<std::string>{start_dir_name()});

  struct end_case {
    const char* block;
    std::string command;
    const char* extra;
  };
  const end_case ends[] = {
      {"deadline", "sleep 5" + long_tail, R"(,"timeoutMs":300)"},
      {"shell-ends", "exit 3" + long_tail, ""},
      {"killed", "kill -9 $$" + long_tail, ""},
  };
  for (const end_case& e : ends) {
    SCOPED_TRACE(e.block);
    frame s = start(e.block, e.command, e.extra);
    ASSERT_TRUE(done_of(member(s.text, "sessionId"), since_).found());
    EXPECT_EQ(tmp_entries(), std::set<std::string>{start_dir_name()});
  }
}

TEST_F(Steps, AStepPastItsDeadlineLosesItsFileButItsCommandRunsOn) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  std::string id = resumable_session();
  int from = last_seq();
  // The shell holds the file open while the command runs; the deadline
  // removes it, and the command carries on.
  send(run_message("late", "sleep 1; echo still here\necho last line" + long_tail,
                   R"(,"timeoutMs":300,"sessionId":")" + id + "\""));
  frame done = done_of(id, from);
  ASSERT_TRUE(done.found());
  EXPECT_NE(done.text.find("\"exitCode\":null,\"timedOut\":true"), std::string::npos) << done.text;
  EXPECT_EQ(tmp_entries(), std::set<std::string>{start_dir_name()});
  // Then the rest of the command as idle output; its marker line is taken
  // out of it, and the session takes steps again.
  for (int i = 0; i < 100 && output(id, done.seq).find("last line") == std::string::npos; ++i)
    usleep(50000);
  const int settled = last_seq();
  send(run_message("after", "echo after", R"(,"sessionId":")" + id + "\""));
  frame after = done_of(id, settled);
  ASSERT_TRUE(after.found()) << bridge_->err();
  EXPECT_EQ(output(id, done.seq, settled), "still here\r\nlast line\r\n");
  EXPECT_EQ(output(id, settled, after.seq), "after\r\n");
  for (const frame& f : outputs(id, done.seq))
    EXPECT_EQ(unb64(member(f.text, "data")).find("__BRIDGE_STEP_"), std::string::npos);
}

// A run sent while a timed-out command still runs in its resumable session is
// refused as busy (it would be read by that command); input still reaches the
// command, so ^C ends it, and its marker line never shows.
TEST_F(Steps, ATimedOutCommandKeepsItsSessionBusyUntilItEnds) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  struct late_case {
    const char* name;
    std::string command;
    std::string input;   // sent once the step has timed out
    std::string output;  // idle output until the command's end
  };
  const late_case cases[] = {
      {"ends by itself", "sleep 1.2; echo late-output", "", "late-output\r\n"},
      {"interrupted", "sleep 60; echo never", "\x03", "\r\n"},
  };
  for (const late_case& c : cases) {
    SCOPED_TRACE(c.name);
    since_ = last_seq();  // each case in a session of its own
    std::string id = resumable_session();
    int from = last_seq();
    send(run_message("late", c.command, R"(,"timeoutMs":500,"sessionId":")" + id + "\""));
    frame done = done_of(id, from);
    ASSERT_TRUE(done.found());
    EXPECT_NE(done.text.find("\"timedOut\":true"), std::string::npos) << done.text;
    send(run_message("second", "echo second-step", R"(,"sessionId":")" + id + "\""));
    frame busy = wait("error", "\"blockId\":\"second\"", done.seq);
    ASSERT_TRUE(busy.found());
    EXPECT_EQ(busy.text, R"({"type":"error","sessionId":")" + id +
                             R"(","blockId":"second","code":"SESSION_BUSY","message":"session already running a step"})");
    if (!c.input.empty()) send(input_message(id, c.input));
    int settled = 0;
    for (int i = 0; i < 100; ++i) {
      usleep(50000);
      settled = last_seq();
      if (output(id, done.seq, settled) == c.output) break;
    }
    EXPECT_EQ(output(id, done.seq, settled), c.output);
    // A line typed into the idle shell: only its own output, however the
    // command ended (an interrupted one left its marker to the prompt).
    send(input_message(id, "echo idle-line\n"));
    for (int i = 0; i < 100 && output(id, settled).find("idle-line\r\n") == std::string::npos; ++i)
      usleep(20000);
    usleep(200000);
    const int typed = last_seq();
    EXPECT_EQ(output(id, settled, typed), "idle-line\r\n");
    settled = typed;
    // Taken again as soon as the command has ended: the marker line is gone.
    int retry = 0;
    frame again;
    for (; retry < 50; ++retry) {
      const int mark = last_seq();
      send(run_message("second", "echo second-step", R"(,"sessionId":")" + id + "\""));
      again = wait("step_done", "\"blockId\":\"second\"", mark, 1000);
      if (again.found()) break;
    }
    ASSERT_TRUE(again.found()) << bridge_->err();
    EXPECT_NE(again.text.find("\"exitCode\":0,"), std::string::npos) << again.text;
    EXPECT_EQ(output(id, settled, again.seq), "second-step\r\n");
    for (const frame& f : outputs(id, done.seq))
      EXPECT_EQ(unb64(member(f.text, "data")).find("__BRIDGE_STEP_"), std::string::npos);
  }
}

// A mistake the shell would abandon a typed line for ends its step with the
// shell's status for it, and the session goes on: every case in one resumed
// session, each as a short command and as one too long to be typed, with
// and without a deadline. A `set -e` and `set -u` left behind (the first
// case sets them before it fails) turn no later mistake into a lost step;
// the shell's end through `set -e` is a step_done with its status and an exit.
TEST_F(Steps, AShellErrorEndsItsStepWithItsStatusAndTheSessionGoesOn) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  struct error_case {
    std::string command;
    int code;
    std::string says;  // in the output
  };
  const error_case cases[] = {
      {"nosuchcmd_zz", 127, "nosuchcmd_zz: not found"},
      // dash has no pipefail: `set` fails after turning -e and -u on, so from
      // here on only errors the shell abandons a line for are tried (a plain
      // failing command would end the shell, as typed).
      {"set -euo pipefail; make -f /nonexistent/Makefile", 2, "Illegal option -o pipefail"},
      {". ./venv/bin/activate", 2, "cannot open ./venv/bin/activate"},
      {"export 1BAD=x", 2, "bad variable name"},
      {"echo \"${API_KEY?not set}\"", 2, "API_KEY: not set"},
      {"echo $((10/0))", 2, "division by zero"},
      {"echo \"$NEVER_SET\"", 2, "NEVER_SET: parameter not set"},  // the set -u left behind
      {"local n=1; echo local-ok", 0, "local-ok"},
      {"if true; then echo x", 2, "Syntax error"},
      {"echo still-usable", 0, "still-usable"},
  };
  const char* forms[] = {"short", "long"};
  for (int f = 0; f < 2; ++f) {
    const char* form = forms[f];
    SCOPED_TRACE(form);
    since_ = last_seq();  // each form in a session of its own
    const std::string id = resumable_session();
    const std::string resume = R"(,"sessionId":")" + id + "\"";
    int n = 0;
    for (const error_case& c : cases) {
      SCOPED_TRACE(c.command);
      const std::string block = std::string(form) + std::to_string(n);
      // Every case with a deadline in one form and without in the other.
      const std::string extra = (n++ + f) % 2 ? resume + R"(,"timeoutMs":20000)" : resume;
      const int from = last_seq();
      send(run_message(block, form == forms[0] ? c.command : c.command + long_tail, extra));
      frame done = wait("step_done", "\"blockId\":\"" + block + "\"", from);
      ASSERT_TRUE(done.found()) << bridge_->err();
      EXPECT_NE(done.text.find("\"exitCode\":" + std::to_string(c.code) + ",\"timedOut\":false"),
                std::string::npos)
          << done.text;
      const std::string out = output(id, from, done.seq);
      EXPECT_NE(out.find(c.says), std::string::npos) << out;
      // Read as typed: no file named, the shell's own line numbers.
      EXPECT_EQ(out.find("quillmote-step-"), std::string::npos) << out;
    }
    // The `set -e` left behind ends the shell at a failing command: its step
    // ends with the status, then the session's exit.
    const int from = last_seq();
    const std::string block = std::string(form) + "-exit";
    send(run_message(block, "false", resume));
    frame done = wait("step_done", "\"blockId\":\"" + block + "\"", from);
    ASSERT_TRUE(done.found()) << bridge_->err();
    EXPECT_NE(done.text.find("\"exitCode\":1,\"timedOut\":false"), std::string::npos) << done.text;
    frame ex = wait("exit", "\"sessionId\":\"" + id + "\"", from);
    ASSERT_TRUE(ex.found());
    EXPECT_EQ(ex.text, R"({"type":"exit","sessionId":")" + id + R"(","code":1})");
  }
}

// What a command set up stays for the next step of its session, as it would
// typed: the directory, exported variables, functions, aliases, heredocs,
// traced commands, and `exit N` ends the session with N.
TEST_F(Steps, WhatAStepSetsUpStaysForTheNext) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  struct keep_case {
    std::string command;
    std::string output;
  };
  const keep_case cases[] = {
      {"cd /usr; export KEPT=kept-value; f() { echo \"func $1\"; }; alias ll='echo aliased'", ""},
      {"pwd; echo \"$KEPT\"; f one; ll", "/usr\r\nkept-value\r\nfunc one\r\naliased\r\n"},
      {"cat <<'EOF'\nhello 'q' $HOME `x`\nEOF\necho after", "hello 'q' $HOME `x`\r\nafter\r\n"},
      {"cd /\r\npwd", "/\r\n"},
      {"echo a\r\necho b", "a\r\nb\r\n"},
      // Each CR LF is two line ends, as typed: the heredoc ends at "EOF".
      {"cat <<EOF\r\nfrom heredoc\r\nEOF\r\n", "\r\nfrom heredoc\r\n\r\n"},
  };
  for (const char* tail : {"", "long"}) {
    SCOPED_TRACE(tail);
    since_ = last_seq();  // each form in a session of its own
    const std::string id = resumable_session();
    const std::string resume = R"(,"sessionId":")" + id + "\"";
    int n = 0;
    for (const keep_case& c : cases) {
      SCOPED_TRACE(c.command);
      const std::string block = "keep" + std::to_string(n++);
      const int from = last_seq();
      send(run_message(block, *tail ? c.command + long_tail : c.command, resume));
      frame done = wait("step_done", "\"blockId\":\"" + block + "\"", from);
      ASSERT_TRUE(done.found()) << bridge_->err();
      EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos) << done.text;
      EXPECT_EQ(output(id, from, done.seq), c.output);
    }
    // Tracing shows the command's own lines.
    int from = last_seq();
    send(run_message("trace", "set -x; echo traced; set +x", resume));
    frame done = wait("step_done", "\"blockId\":\"trace\"", from);
    ASSERT_TRUE(done.found());
    EXPECT_NE(output(id, from, done.seq).find("+ echo traced\r\ntraced\r\n"), std::string::npos)
        << output(id, from, done.seq);
    from = last_seq();
    send(run_message("bye", "exit 7", resume));
    frame bye = wait("step_done", "\"blockId\":\"bye\"", from);
    ASSERT_TRUE(bye.found());
    EXPECT_NE(bye.text.find("\"exitCode\":7,"), std::string::npos) << bye.text;
    frame ex = wait("exit", "\"sessionId\":\"" + id + "\"", from);
    ASSERT_TRUE(ex.found());
    EXPECT_EQ(ex.text, R"({"type":"exit","sessionId":")" + id + R"(","code":7})");
  }
}

// Output that trickles out reaches the backend as it is printed, timed at the
// backend: each dot in an event of its own, half a second after the one before.
TEST_F(Steps, OutputStreamsAsItIsPrinted) {
  struct trickle_case {
    const char* block;
    const char* command;
    std::vector<std::string> pieces;  // what each event begins with
  };
  const trickle_case cases[] = {
      {"dots", "for i in 1 2 3 4 5; do printf .; sleep 0.5; done", {".", ".", ".", ".", "."}},
      // A line's break waits for what follows it (it could be the marker
      // line's); the text itself does not.
      {"ticks",
       "for i in 1 2 3; do echo tick $i; sleep 0.5; done",
       {"tick 1", "\r\ntick 2", "\r\ntick 3"}},
  };
  for (const trickle_case& c : cases) {
    SCOPED_TRACE(c.block);
    frame started = start(c.block, c.command);
    std::string id = member(started.text, "sessionId");
    frame done = done_of(id, since_);
    ASSERT_TRUE(done.found());
    std::vector<frame> events = outputs(id, started.seq, done.seq);
    ASSERT_GE(events.size(), c.pieces.size());
    double last = started.ms;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      EXPECT_EQ(unb64(member(events[i].text, "data")).rfind(c.pieces[i], 0), 0u) << i;
      // Printed 500 ms apart: arrivals no closer than 300 ms, the first at once.
      if (i == 0) {
        EXPECT_LT(events[i].ms - started.ms, 400.0);
      } else {
        EXPECT_GT(events[i].ms - last, 300.0) << i;
      }
      last = events[i].ms;
    }
    // The last piece came well before the step ended.
    EXPECT_GT(done.ms - events[c.pieces.size() - 1].ms, 300.0);
  }
}

// A background job printing right after the step's end: what follows the
// marker line in the same read is the session's idle output, not lost. The
// bridge is stopped meanwhile, so that both wait in the terminal for one read.
TEST_F(Steps, OutputAfterTheMarkerLineIsIdleOutput) {
  frame started = start("bg", "echo fg; ( (sleep 0.3; echo bg) & ); sleep 0.1");
  std::string id = member(started.text, "sessionId");
  ASSERT_EQ(kill(bridge_->pid(), SIGSTOP), 0);
  usleep(1000000);
  ASSERT_EQ(kill(bridge_->pid(), SIGCONT), 0);
  frame done = done_of(id, since_);
  ASSERT_TRUE(done.found());
  EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos) << done.text;
  EXPECT_EQ(output(id, started.seq, done.seq), "fg\r\n");
  frame idle = wait("output", "\"sessionId\":\"" + id + "\"", done.seq, 3000);
  ASSERT_TRUE(idle.found());
  EXPECT_EQ(unb64(member(idle.text, "data")), "bg\r\n");
  // After step_done: no blockId, the step had ended.
  EXPECT_EQ(idle.text.find("\"blockId\""), std::string::npos) << idle.text;
}

// Bytes a session holds while no step runs never reach the next step: what
// its terminal printed (a background job, while the bridge could not read it)
// goes on as idle output before the step starts, and a partial line typed
// into it is discarded rather than run with the wrapper.
TEST_F(Steps, StrayBytesOfAnIdleSessionNeverReachTheNextStep) {
  if (!kernel_numbers_as_built()) GTEST_SKIP() << "system calls numbered for another processor";
  const std::string id = resumable_session();
  const std::string resume = R"(,"sessionId":")" + id + "\"";
  int from = last_seq();
  send(run_message("bg", "( (sleep 0.3; echo bg-late) & )", resume));
  frame bg = done_of(id, from);
  ASSERT_TRUE(bg.found());
  // The job prints while the bridge is stopped; the run waits in its socket.
  ASSERT_EQ(kill(bridge_->pid(), SIGSTOP), 0);
  usleep(800000);
  from = last_seq();
  send(run_message("next", "echo next", resume));
  ASSERT_EQ(kill(bridge_->pid(), SIGCONT), 0);
  frame started = wait("run_started", "\"blockId\":\"next\"", from);
  ASSERT_TRUE(started.found());
  frame done = done_of(id, from);
  ASSERT_TRUE(done.found());
  EXPECT_EQ(output(id, from, started.seq), "bg-late\r\n");
  EXPECT_EQ(output(id, started.seq, done.seq), "next\r\n");
  for (const frame& f : outputs(id, from, started.seq))
    EXPECT_EQ(f.text.find("\"blockId\""), std::string::npos) << f.text;

  // A partial line typed while idle.
  from = last_seq();
  send(input_message(id, "echo stray", R"(,"requestId":"stray")"));
  ASSERT_TRUE(wait("ack", "stray", from).found());
  send(run_message("clean", "echo clean", resume));
  done = done_of(id, from);
  ASSERT_TRUE(done.found());
  EXPECT_NE(done.text.find("\"exitCode\":0,"), std::string::npos) << done.text;
  EXPECT_EQ(output(id, from, done.seq), "clean\r\n");
}

TEST_F(Steps, ACutReplyEndsOnACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xc3\xa9";
  send(R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"requestId":"utf8-1","functionName":")" +
       name + "\"}}");
  frame reply = wait("FUNCTION_CALL_RESULT_AGENT", "utf8-1", since_);
  ASSERT_TRUE(reply.found());
  // The backend reads the text as UTF-8: a cut character would show as U+FFFD.
  EXPECT_EQ(reply.text.find("\xEF\xBF\xBD"), std::string::npos) << reply.text;
  EXPECT_TRUE(test_support::utf8_valid(reply.text));
  // 127 bytes: "Unknown function: " and 54 whole characters of the name.
  EXPECT_NE(reply.text.find("\"error\":\"Unknown function: " + name.substr(0, 108) + "\"}}"),
            std::string::npos)
      << reply.text;
}

// A FIFO whose reader never reads: the write is refused at once, and another
// session is served meanwhile.
TEST_F(Steps, AFifoTargetIsRefusedWithoutHoldingTheLoop) {
  const std::string fifo = device_->home().file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  // The smallest pipe, so that the payload more than fills it.
  (void)fcntl(reader, F_SETPIPE_SZ, 4096);
  frame other = start("other", "sleep 1; echo alive");
  std::string id = member(other.text, "sessionId");
  send(R"({"type":"FUNCTION_CALL_REQUEST_AGENT","payload":{"requestId":"fifo-1",)"
       R"("functionName":"write_file_b64","args":{"path":")" +
       fifo + R"(","dataB64":")" + b64(std::string(40000, 'f')) + "\"}}}");
  frame reply = wait("FUNCTION_CALL_RESULT_AGENT", "fifo-1", since_);
  ASSERT_TRUE(reply.found()) << bridge_->err();
  EXPECT_EQ(reply.text,
            R"({"type":"FUNCTION_CALL_RESULT_AGENT","payload":{"requestId":"fifo-1",)"
            R"("success":false,"error":"write_file_b64: open failed: not a regular file"}})");
  frame done = done_of(id, since_);
  ASSERT_TRUE(done.found());
  EXPECT_EQ(output(id, since_, done.seq), "alive\r\n");
  char byte;
  EXPECT_LT(read(reader, &byte, 1), 1);
  close(reader);
}

}  // namespace
