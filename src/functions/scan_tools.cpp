// scan_tools: the catalogue parser, the per-tool probe and the result JSON;
// the probe's commands run through platform/process.h, on worker threads of
// platform/thread.h; then the job that runs one call's probe off the loop's
// thread and hands its answer back to the loop.
#include "functions/scan_tools.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/clock.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "util/base64.h"
#include "util/json.h"

namespace {

// A command field longer than this many Base64 digits cannot decode into a
// command buffer and does not count.
constexpr size_t command_field_max = 1023;
constexpr size_t command_max = probe_command_size - 1;

// How long a command's wait may go without looking at the probe's stop
// request: it bounds how long stopping a probe holds the loop's thread.
constexpr int stop_check_ms = 50;
// What probe_tools returns for a probe that outran its time.
constexpr int probe_out_of_time = -2;

constexpr const char* overflow_text = "scan_tools failed (overflow or empty catalog)";
// A call beyond the waiting room.
constexpr const char* busy_format = "scan_tools: %zu probes already waiting; ask again later";
// Room for a failure text with a number in it.
constexpr size_t failure_text_size = 96;

// ---- What every command of one probe shares

// Made on the thread that starts a probe, before any of the probe's threads
// exist; they only read it afterwards, except the two atomic flags: `stop`,
// set by the loop's thread, and `cut`, set by the probe's threads.
// How one entry's commands ended, kept for the record.
struct probe_outcome {
  bool version_ran = false;
  bool auth_ran = false;
  process_end version_end = process_end::stopped;
  process_end auth_end = process_end::stopped;
  int version_status = -1;
  int auth_status = -1;
};

struct probe_context {
  std::atomic<int> stop{0};  // 1: kill what runs, start nothing more
  std::atomic<int> cut{0};   // 1: a command or tool was cut short by `stop` or the deadline
  int64_t deadline_ms = 0;   // monotonic time the whole probe ends by; 0 for none
  size_t result_max = probe_result_size - 1;  // the longest result the answer can carry
  process_env env;           // null when memory was short: no command starts
  // Where the record is on: each entry's outcome, by its index from `first`.
  bool keep_outcomes = false;
  const tool_entry* first = nullptr;
  size_t outcome_count = 0;
  std::unique_ptr<probe_outcome[]> outcomes;
};

// True once the probe must start nothing more: stopped, or past its deadline.
bool probe_over(const probe_context& ctx) {
  if (ctx.stop.load(std::memory_order_acquire) != 0) return true;
  return ctx.deadline_ms != 0 && monotonic_ms() >= ctx.deadline_ms;
}

// ---- Catalogue

// Decodes one command field into `command` (zero-terminated). Returns 1 when
// the field counts: 1 to 1023 digits decoding to 1 to 511 bytes. A command
// holding a zero byte would run only its part before that byte, so it does
// not count either.
int decode_command(char (&command)[probe_command_size], std::string_view field) {
  if (field.empty() || field.size() > command_field_max) return 0;
  uint8_t bytes[command_max];
  size_t n = base64_decode(bytes, field);
  if (n == 0 || std::memchr(bytes, 0, n) != nullptr) return 0;
  std::memcpy(command, bytes, n);
  command[n] = '\0';
  return 1;
}

// Checks one line; when it is acceptable and `entry` is given, fills it in.
bool parse_line(tool_entry* entry, std::string_view line) {
  size_t tab1 = line.find('\t');
  if (tab1 == std::string_view::npos) return false;
  size_t tab2 = line.find('\t', tab1 + 1);
  if (tab2 == std::string_view::npos) return false;
  std::string_view name = line.substr(0, tab1);
  if (name.empty() || name.size() >= probe_name_size) return false;
  if (entry == nullptr) return true;

  size_t tab3 = line.find('\t', tab2 + 1);
  std::string_view version = line.substr(tab1 + 1, tab2 - tab1 - 1);
  std::string_view auth = tab3 == std::string_view::npos ? line.substr(tab2 + 1)
                                                         : line.substr(tab2 + 1, tab3 - tab2 - 1);
  std::memcpy(entry->name, name.data(), name.size());
  entry->name[name.size()] = '\0';
  entry->has_version_command = decode_command(entry->version_command, version);
  entry->has_auth_command = decode_command(entry->auth_command, auth);
  return true;
}

// Calls `visit` with every line of `catalogue` (separated by line feeds).
template <typename F>
void for_each_line(std::string_view catalogue, F visit) {
  size_t start = 0;
  for (;;) {
    size_t end = catalogue.find('\n', start);
    if (end == std::string_view::npos) {
      visit(catalogue.substr(start));
      return;
    }
    visit(catalogue.substr(start, end - start));
    start = end + 1;
  }
}

// ---- Result

int put_bool(json_out& out, const char* key, int flag) {
  return json_put_raw_field(out, key, flag ? "true" : "false");
}

// Texts cut to fit end with this mark, and their tool says "truncated":true.
constexpr std::string_view cut_mark = "\xE2\x80\xA6";
constexpr size_t no_cut = static_cast<size_t>(-1);

// Writes `key` (a raw `,"name":`) and `text` as a string, cut to its first
// `cut_at` bytes (on a character boundary) and marked when it is longer.
int put_text(json_out& out, const char* key, const char* text, size_t cut_at, bool& cut) {
  size_t length = std::strlen(text);
  if (json_put_raw(out, key) != 0) return -1;
  if (length <= cut_at) return json_put_string(out, text, static_cast<ptrdiff_t>(length));
  cut = true;
  char shortened[probe_status_size + cut_mark.size()];
  size_t kept = json_utf8_trim(std::string_view(text, std::min(cut_at, probe_status_size - 1)));
  std::memcpy(shortened, text, kept);
  std::memcpy(shortened + kept, cut_mark.data(), cut_mark.size());
  return json_put_string(out, shortened, static_cast<ptrdiff_t>(kept + cut_mark.size()));
}

// One tool's member, its version and status texts cut to `cut_at` bytes.
int put_entry(json_out& out, const tool_entry& e, size_t cut_at) {
  if (json_put_string(out, e.name, -1) != 0 || json_put_raw(out, ":{") != 0) return -1;
  if (json_put_raw(out, e.installed ? "\"installed\":true" : "\"installed\":false") != 0) return -1;
  bool cut = false;
  if (e.installed) {
    if (e.has_version_command && e.version_status == 0 && e.version[0] != '\0') {
      if (put_text(out, ",\"version\":", e.version, cut_at, cut) != 0) return -1;
    }
    if (e.has_auth_command) {
      if (put_bool(out, "authenticated", e.authenticated) != 0) return -1;
      if (e.status_output[0] != '\0' &&
          put_text(out, ",\"statusOutput\":", e.status_output, cut_at, cut) != 0)
        return -1;
    }
  }
  if (cut && put_bool(out, "truncated", 1) != 0) return -1;
  return json_put_raw(out, "}");
}

// The result with every text cut to `cut_at` bytes, in at most `limit` bytes.
int build_result(std::span<char, probe_result_size> out, probe_counters& counters,
                 std::span<const tool_entry> entries, size_t cut_at, size_t limit) {
  json_out o{out.data(), std::min(limit + 1, out.size()), 0};
  probe_counters found;
  if (json_put_raw(o, "{") != 0) return -1;
  for (size_t i = 0; i < entries.size(); ++i) {
    const tool_entry& e = entries[i];
    if (i > 0 && json_put_raw(o, ",") != 0) return -1;
    if (put_entry(o, e, cut_at) != 0) return -1;
    if (e.installed) {
      ++found.installed;
      if (e.has_auth_command) {
        ++found.with_auth;
        if (e.authenticated) ++found.authenticated;
      }
    }
  }
  if (json_put_raw(o, "}") != 0 || o.position >= o.capacity) return -1;
  out[o.position] = '\0';
  counters = found;
  return static_cast<int>(o.position);
}

// ---- Command output

// Drops trailing white space, then turns every control byte but tab, line
// feed and carriage return into a space, so the text is safe to show. Output
// that filled the buffer may have been cut inside a character: the cut moves
// back to that character's start.
void clean_output(std::span<char> output, size_t length) {
  if (length + 1 >= output.size()) length = json_utf8_trim(std::string_view(output.data(), length));
  while (length > 0) {
    char c = output[length - 1];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    --length;
  }
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(output[i]);
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') output[i] = ' ';
  }
  output[length] = '\0';
}

// Probes one tool under the probe's context (defined with the probe below).
void probe_entry(tool_entry& entry, const probe_limits& limits, probe_context& ctx);

// ---- Commands

// Runs one of the probe's commands (see run_probe_command). One that the
// probe's stop or deadline ends, or keeps from starting, marks the probe cut
// short: its answer would lack what the command was to find.
int run_command(std::span<char> output, const char* command, int limit_ms, probe_context& ctx,
                process_end& end) {
  process_limits limits;
  limits.limit_ms = limit_ms;
  limits.deadline_ms = ctx.deadline_ms;
  limits.stop = &ctx.stop;
  limits.check_ms = stop_check_ms;
  process_result result;
  int code = process_run(result, output, command, ctx.env, limits);
  end = result.end;
  if (result.end == process_end::stopped) ctx.cut.store(1, std::memory_order_release);
  if (!output.empty()) clean_output(output, result.captured);
  return code;
}

// ---- Workers

// Worker threads a probe of `tools` tools runs on: up to 16 on POSIX; none on
// Windows, where the probe's own thread probes one tool after another.
int probe_workers_wanted(size_t tools) {
#ifdef _WIN32
  (void)tools;
  return 0;
#else
  return static_cast<int>(std::min<size_t>(tools, probe_max_workers));
#endif
}

struct probe_queue {
  std::span<tool_entry> entries;
  std::atomic<size_t> next{0};  // the first entry no thread has taken yet
  const probe_limits* limits = nullptr;
  probe_context* context = nullptr;
};

// Takes one entry after another until none is left or the probe is over; an
// entry taken then is left out, and the probe is marked cut short.
void probe_worker(void* p) {
  auto* queue = static_cast<probe_queue*>(p);
  for (;;) {
    size_t index = queue->next.fetch_add(1, std::memory_order_relaxed);
    if (index >= queue->entries.size()) return;
    if (probe_over(*queue->context)) {
      queue->context->cut.store(1, std::memory_order_release);
      return;
    }
    probe_entry(queue->entries[index], *queue->limits, *queue->context);
  }
}

// Probes two or more entries on the worker threads; the calling thread works
// too when fewer than wanted could be started (or none was wanted). Every
// thread is joined before return.
void probe_run_all(std::span<tool_entry> entries, const probe_limits& limits, probe_context& ctx) {
  probe_queue queue;
  queue.entries = entries;
  queue.limits = &limits;
  queue.context = &ctx;
  const int wanted = probe_workers_wanted(entries.size());
  thread_handle threads[probe_max_workers];
  int started = 0;
  while (started < wanted && thread_start(threads[started], probe_worker, &queue) == 0) ++started;
  if (started < wanted || wanted == 0) probe_worker(&queue);
  for (int i = 0; i < started; ++i) thread_join(threads[i]);
}

// ---- The probe

// Sets the probe's deadline from `limits` and builds its environment. Returns
// 0, or -1 when memory is short.
int context_init(probe_context& ctx, const probe_limits& limits) {
  if (limits.total_ms > 0) ctx.deadline_ms = monotonic_ms() + limits.total_ms;
  ctx.env = process_env_make();
  return ctx.env ? 0 : -1;
}

void probe_entry(tool_entry& entry, const probe_limits& limits, probe_context& ctx) {
  entry.version_status = -1;
  entry.auth_status = -1;
  probe_outcome outcome;
  if (entry.has_version_command) {
    entry.version_status = run_command(entry.version, entry.version_command, limits.version_ms, ctx,
                                       outcome.version_end);
    outcome.version_ran = true;
  }
  if (entry.has_auth_command) {
    entry.auth_status =
        run_command(entry.status_output, entry.auth_command, limits.auth_ms, ctx, outcome.auth_end);
    outcome.auth_ran = true;
  }
  outcome.version_status = entry.version_status;
  outcome.auth_status = entry.auth_status;
  if (ctx.outcomes) {
    const size_t at = static_cast<size_t>(&entry - ctx.first);
    if (at < ctx.outcome_count) ctx.outcomes[at] = outcome;
  }
  if (entry.has_version_command) {
    entry.installed = entry.version_status == 0 && entry.version[0] != '\0';
  } else if (entry.has_auth_command) {
    entry.installed = entry.auth_status == 0;
  } else {
    entry.installed = 0;
  }
  entry.authenticated = entry.auth_status == 0;
}

// probe_tools under `ctx`.
int probe_catalogue(std::span<char, probe_result_size> out, probe_counters& counters,
                    std::string_view catalogue, const probe_limits& limits, probe_context& ctx) {
  counters = probe_counters{};
  size_t count = probe_count_entries(catalogue);
  std::unique_ptr<tool_entry[]> entries;
  if (count > 0) {
    entries.reset(new (std::nothrow) tool_entry[count]());
    if (!entries) return -1;
  }
  std::span<tool_entry> all(entries.get(), count);
  size_t accepted = probe_parse_catalogue(all, catalogue);
  std::span<tool_entry> used = all.first(accepted);
  if (ctx.keep_outcomes && accepted > 0) {
    // Short of memory the probe still runs; only the outcomes go unrecorded.
    ctx.outcomes.reset(new (std::nothrow) probe_outcome[accepted]());
    ctx.first = entries.get();
    ctx.outcome_count = ctx.outcomes ? accepted : 0;
  }
  if (used.size() == 1) {
    probe_entry(used[0], limits, ctx);
  } else if (used.size() > 1) {
    probe_run_all(used, limits, ctx);
  }
  // What was cut short would be reported as not installed or not signed in.
  if (ctx.cut.load(std::memory_order_acquire) != 0) return probe_out_of_time;
  return probe_build_result_within(out, counters, used, ctx.result_max);
}

// ---- One call's probe, off the loop's thread

// Made, polled and freed on the loop's thread. The loop's thread fills in
// everything before it starts the job's thread, which then writes only
// `result`, `counters` and `outcome` and finally `finished`; the loop's thread
// reads those only once `finished` says so (and after joining the thread).
// While the job's thread runs, the loop's thread writes nothing but
// `context.stop`.
struct probe_job {
  function_reply reply;
  std::unique_ptr<char[]> copies;  // the identifiers and the catalogue, end to end
  function_ids ids;                // views into `copies`
  std::string_view catalogue;      // a view into `copies`
  probe_limits limits;
  probe_context context;
  std::unique_ptr<char[]> result;  // probe_result_size bytes
  probe_counters counters;
  int outcome = -1;  // what probe_catalogue returned
  std::atomic<int> finished{0};
  thread_handle thread;
  bool running = false;  // the thread was started and has not been joined
  // The answer, built once the probe has finished and kept until it is taken:
  // the result message in `message`, or a failure message in `failure`.
  std::string_view answer;
  bool answer_is_result = false;
  std::unique_ptr<char[]> message;
  char failure[router_error_size] = {};
  char failure_text[failure_text_size] = {};
};

// The process's one probe in progress (or answered, its answer not yet
// taken), or null; and the calls waiting their turn, oldest first.
probe_job* current_job = nullptr;
probe_job* waiting_jobs[probe_waiting_max] = {};
size_t waiting_count = 0;

bool same_reply(const function_reply& a, const function_reply& b) {
  return a.send == b.send && a.context == b.context;
}

// Tells the observer of each command of `catalogue` (before the probe) or of
// each outcome (after it, from `ctx`), on the loop's thread.
void observe_commands(std::string_view request_id, std::string_view catalogue,
                      const probe_context* ctx) {
  const probe_observer observer = scan_tools_observer();
  if (observer == nullptr) return;
  size_t index = 0;
  for_each_line(catalogue, [&](std::string_view line) {
    std::unique_ptr<tool_entry> entry(new (std::nothrow) tool_entry());
    if (!entry || !parse_line(entry.get(), line)) return;
    const probe_outcome* outcome = nullptr;
    if (ctx != nullptr) {
      if (!ctx->outcomes || index >= ctx->outcome_count) return;
      outcome = &ctx->outcomes[index];
    }
    ++index;
    auto tell = [&](const char* kind, const char* command, bool ran, process_end end, int status) {
      probe_command_note note;
      note.request_id = request_id;
      note.tool = std::string_view(entry->name, strnlen(entry->name, sizeof entry->name));
      note.kind = kind;
      note.command = command;
      if (outcome != nullptr) {
        note.done = true;
        note.exit_known = ran && end == process_end::exited;
        note.exit_code = note.exit_known ? status : 0;
        note.timed_out = !ran || end == process_end::at_limit || end == process_end::stopped;
      }
      observer(note);
    };
    if (entry->has_version_command)
      tell("version", entry->version_command, outcome && outcome->version_ran,
           outcome ? outcome->version_end : process_end::stopped,
           outcome ? outcome->version_status : -1);
    if (entry->has_auth_command)
      tell("auth", entry->auth_command, outcome && outcome->auth_ran,
           outcome ? outcome->auth_end : process_end::stopped, outcome ? outcome->auth_status : -1);
  });
}

void job_main(void* p) {
  probe_job& job = *static_cast<probe_job*>(p);
  job.outcome =
      probe_catalogue(std::span<char, probe_result_size>(job.result.get(), probe_result_size),
                      job.counters, job.catalogue, job.limits, job.context);
  job.finished.store(1, std::memory_order_release);
}

// A job for `catalogue` whose answer goes to `reply` with `ids`, owning copies
// of both, its deadline counted from now. Null when memory is short.
std::unique_ptr<probe_job> job_make(const function_reply& reply, const function_ids& ids,
                                    std::string_view catalogue, const probe_limits& limits) {
  std::unique_ptr<probe_job> job(new (std::nothrow) probe_job());
  if (!job) return nullptr;
  size_t total =
      ids.request_id.size() + ids.agent_id.size() + ids.edge_id.size() + catalogue.size();
  job->copies.reset(new (std::nothrow) char[total + 1]);
  job->result.reset(new (std::nothrow) char[probe_result_size]);
  if (!job->copies || !job->result) return nullptr;
  char* at = job->copies.get();
  auto keep = [&](std::string_view text) {
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    std::string_view copy(at, text.size());
    at += text.size();
    return copy;
  };
  job->ids.request_id = keep(ids.request_id);
  job->ids.agent_id = keep(ids.agent_id);
  job->ids.edge_id = keep(ids.edge_id);
  job->catalogue = keep(catalogue);
  job->reply = reply;
  job->limits = limits;
  job->context.keep_outcomes = scan_tools_observer() != nullptr;
  if (context_init(job->context, limits) != 0) return nullptr;
  // The answer is one message: the result gets what its wrapper leaves (none
  // when the identifiers alone fill it; the answer is then a failure).
  const size_t room = router_result_capacity(job->ids, 0);
  std::unique_ptr<char[]> wrapper_text(new (std::nothrow) char[room]);
  if (!wrapper_text) return nullptr;
  json_out wrapper_out{wrapper_text.get(), room, 0};
  ptrdiff_t wrapper = router_build_result(wrapper_out, job->ids, "");
  const size_t used = wrapper < 0 ? function_message_max : static_cast<size_t>(wrapper);
  job->context.result_max =
      std::min(job->context.result_max, function_message_max - std::min(used, function_message_max));
  return job;
}

// Makes the failure answer with `text` in the job's own buffer (empty when
// the identifiers leave it no room).
void job_fail(probe_job& job, const char* text) {
  std::snprintf(job.failure_text, sizeof job.failure_text, "%s", text);
  json_out out{job.failure, sizeof job.failure, 0};
  ptrdiff_t n = router_build_error(out, job.ids, job.failure_text);
  job.answer = n > 0 ? std::string_view(job.failure, static_cast<size_t>(n)) : std::string_view();
  job.answer_is_result = false;
}

// Makes the answer of a finished probe.
void job_answer(probe_job& job) {
  if (job.outcome == probe_out_of_time) {
    char text[failure_text_size];
    std::snprintf(text, sizeof text, "scan_tools: probe stopped at its time limit (%d ms)",
                  job.limits.total_ms);
    return job_fail(job, text);
  }
  if (job.outcome < 1) return job_fail(job, overflow_text);
  const size_t length = static_cast<size_t>(job.outcome);
  const size_t capacity = router_result_capacity(job.ids, length);
  job.message.reset(new (std::nothrow) char[capacity]);
  if (!job.message) return job_fail(job, "out of memory");
  json_out out{job.message.get(), capacity, 0};
  ptrdiff_t n = router_build_result(out, job.ids, std::string_view(job.result.get(), length));
  if (n <= 0) return job_fail(job, overflow_text);
  job.answer = std::string_view(job.message.get(), static_cast<size_t>(n));
  job.answer_is_result = true;
}

// Offers the answer to the job's reply; an empty one cannot be sent at all.
int job_offer(const probe_job& job) {
  if (job.answer.empty()) return reply_refused;
  return job.reply.send(job.reply.context, job.answer);
}

// The console lines of an answer that was taken or given up, as for a call
// answered at once.
void job_report(const probe_job& job) {
  if (job.answer_is_result) {
    std::fprintf(stderr,
                 "\xE2\x9C\x93 Probed CLI tools: %d installed, %d/%d authenticated (of tools with "
                 "auth)\n",
                 job.counters.installed, job.counters.authenticated, job.counters.with_auth);
    return;
  }
  std::fprintf(stderr, "function_call_error: %s\n", job.failure_text);
  if (std::strcmp(job.failure_text, overflow_text) == 0)
    std::fprintf(stderr, "CLI tool probe failed (overflow or empty)\n");
}

void job_free(probe_job* job) {
  if (job->running) {
    job->context.stop.store(1, std::memory_order_release);
    thread_join(job->thread);
  }
  delete job;
}

// Starts the job's probe on its own thread, its time limit counted from now
// (a call that waited its turn gets the whole of it). Returns 0, or -1 when
// no thread can be started.
int job_launch(probe_job& job) {
  job.context.deadline_ms = job.limits.total_ms > 0 ? monotonic_ms() + job.limits.total_ms : 0;
  if (thread_start(job.thread, job_main, &job) != 0) return -1;
  job.running = true;
  return 0;
}

// Once no probe is in progress, the oldest waiting call becomes the current
// one: started, or answered with a failure when no thread can be started.
void start_next() {
  if (current_job != nullptr || waiting_count == 0) return;
  probe_job* job = waiting_jobs[0];
  for (size_t i = 1; i < waiting_count; ++i) waiting_jobs[i - 1] = waiting_jobs[i];
  waiting_jobs[--waiting_count] = nullptr;
  if (job_launch(*job) != 0) job_fail(*job, "out of memory");
  current_job = job;
}

// Whether a call answering through `reply` is waiting its turn.
bool waiting_for(const function_reply& reply) {
  for (size_t i = 0; i < waiting_count; ++i)
    if (same_reply(waiting_jobs[i]->reply, reply)) return true;
  return false;
}

}  // namespace

size_t probe_count_entries(std::string_view catalogue) {
  size_t count = 0;
  for_each_line(catalogue, [&](std::string_view line) {
    if (parse_line(nullptr, line)) ++count;
  });
  return count;
}

size_t probe_parse_catalogue(std::span<tool_entry> entries, std::string_view catalogue) {
  size_t count = 0;
  for_each_line(catalogue, [&](std::string_view line) {
    if (count < entries.size() && parse_line(&entries[count], line)) ++count;
  });
  return count;
}

int run_probe_command(std::span<char> output, const char* command, int limit_ms) {
  // No deadline beyond the command's own limit.
  probe_context ctx;
  ctx.env = process_env_make();  // without it the command is not started
  process_end end = process_end::failed;
  return run_command(output, command, limit_ms, ctx, end);
}

int probe_build_result(std::span<char, probe_result_size> out, probe_counters& counters,
                       std::span<const tool_entry> entries) {
  return build_result(out, counters, entries, no_cut, out.size() - 1);
}

int probe_build_result_within(std::span<char, probe_result_size> out, probe_counters& counters,
                              std::span<const tool_entry> entries, size_t limit) {
  limit = std::min(limit, out.size() - 1);
  int whole = build_result(out, counters, entries, no_cut, limit);
  if (whole >= 0) return whole;
  // The longest cut that fits, found by halving: every text longer than it
  // is cut, so the agent sees which tools lost part of their output.
  size_t fits = 0, too_long = probe_status_size;
  if (build_result(out, counters, entries, 0, limit) < 0) return -1;
  while (too_long - fits > 1) {
    size_t mid = fits + (too_long - fits) / 2;
    if (build_result(out, counters, entries, mid, limit) >= 0)
      fits = mid;
    else
      too_long = mid;
  }
  return build_result(out, counters, entries, fits, limit);
}

int probe_tools(std::span<char, probe_result_size> out, probe_counters& counters,
                std::string_view catalogue, const probe_limits& limits) {
  counters = probe_counters{};
  probe_context ctx;
  if (context_init(ctx, limits) != 0) return -1;
  return probe_catalogue(out, counters, catalogue, limits, ctx);
}

void scan_tools(const function_reply& reply, const function_ids& ids,
                std::optional<std::string_view> args, const probe_limits& limits) {
  function_note note;
  scan_tools(note, reply, ids, args, limits);
}

void scan_tools(function_note& note, const function_reply& reply, const function_ids& ids,
                std::optional<std::string_view> args, const probe_limits& limits) {
  note.kind = function_kind::scan_tools;
  auto fail = [&](const char* message) {
    function_note_error(note, message);
    send_function_error(reply, ids, message);
  };
  json_kind kind{};
  std::string_view raw;
  if (!args || !json_find(kind, raw, *args, "entries") || kind != json_kind::string) {
    fail("scan_tools requires args.entries");
    return;
  }
  std::unique_ptr<char[]> catalogue(new (std::nothrow) char[raw.size() + 1]);
  if (!catalogue) {
    fail("out of memory");
    return;
  }
  size_t length = 0;
  if (!json_get_string(std::span<char>(catalogue.get(), raw.size() + 1), length, *args,
                       "entries")) {
    fail("scan_tools: malformed args.entries");
    return;
  }
  // One probe at a time (another would double the commands running); a
  // few more calls wait their turn, and only a call beyond them is refused.
  if (current_job != nullptr && waiting_count == probe_waiting_max) {
    char message[failure_text_size];
    std::snprintf(message, sizeof message, busy_format, waiting_count);
    fail(message);
    return;
  }
  const std::string_view text(catalogue.get(), length);
  note.tools = probe_count_entries(text);
  std::unique_ptr<probe_job> job = job_make(reply, ids, text, limits);
  if (!job) {
    fail("out of memory");
    return;
  }
  // Every command is in the record before the first one runs, also for a
  // call that waits its turn.
  observe_commands(job->ids.request_id, job->catalogue, nullptr);
  if (current_job != nullptr) {
    waiting_jobs[waiting_count++] = job.release();
    return;
  }
  if (job_launch(*job) != 0) {
    fail("out of memory");
    return;
  }
  current_job = job.release();
}

bool scan_tools_poll(const function_reply& reply) {
  start_next();
  probe_job* job = current_job;
  if (job == nullptr || !same_reply(job->reply, reply)) return waiting_for(reply);
  if (job->running) {
    if (job->finished.load(std::memory_order_acquire) == 0) return true;
    thread_join(job->thread);
    job->running = false;
    observe_commands(job->ids.request_id, job->catalogue, &job->context);
    job_answer(*job);
  }
  int r = job_offer(*job);
  if (r == reply_refused && job->answer_is_result) {
    // Too long for the channel: answered as a result too large for its buffer.
    job_fail(*job, overflow_text);
    r = job_offer(*job);
  }
  if (r == reply_later) return true;
  job_report(*job);
  current_job = nullptr;
  job_free(job);
  // The next call's probe starts at once, not a pass later.
  start_next();
  return (current_job != nullptr && same_reply(current_job->reply, reply)) || waiting_for(reply);
}

void scan_tools_stop(const function_reply& reply) {
  // The calls waiting to answer through `reply` go without an answer too.
  size_t kept = 0;
  for (size_t i = 0; i < waiting_count; ++i) {
    if (same_reply(waiting_jobs[i]->reply, reply))
      job_free(waiting_jobs[i]);
    else
      waiting_jobs[kept++] = waiting_jobs[i];
  }
  for (size_t i = kept; i < waiting_count; ++i) waiting_jobs[i] = nullptr;
  waiting_count = kept;
  probe_job* job = current_job;
  if (job != nullptr && same_reply(job->reply, reply)) {
    current_job = nullptr;
    job_free(job);
  }
  start_next();
}
