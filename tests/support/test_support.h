// Helpers shared by the unit and end-to-end tests.
#pragma once

#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

// A fresh directory under the system's temporary directory, removed with all
// its contents when the object goes away.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  // Path of a name inside the directory.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct run_result {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;  // everything written to standard output
  std::string err;  // everything written to standard error
};

struct run_options {
  std::map<std::string, std::string> env;  // set (added to or overriding the parent's)
  std::vector<std::string> unset;          // removed from the environment
  std::string input;                       // written to standard input, then closed
  std::string cwd;                         // working directory, when not empty
  int timeout_ms = 30000;                  // the child is killed after this
  // captured_process only: standard input is a pseudo-terminal (a person at a
  // terminal) instead of /dev/null (a service).
  bool terminal_input = false;
};

// Runs argv[0] with the arguments, capturing both output streams.
run_result run(const std::vector<std::string>& argv, const run_options& opts = {});

// The program under test, the path of a test vector file and of a source file;
// the environment variables QB_BINARY, QB_TESTVECTORS_DIR and QB_SOURCE_DIR
// override the build's own locations.
std::string program_path();
std::string vector_path(const std::string& name);
std::string source_path(const std::string& rel);

// A child left running in the background in its own process group, with its
// standard output readable line by line (standard error is inherited). The
// group is sent SIGTERM, then SIGKILL, and the child reaped when the object
// goes away.
class background_process {
 public:
  explicit background_process(const std::vector<std::string>& argv);
  ~background_process();
  background_process(const background_process&) = delete;
  background_process& operator=(const background_process&) = delete;
  // The next line of standard output without its line feed, or "" when none
  // arrives within the time or the output ends.
  std::string read_line(int timeout_ms);
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int out_fd_ = -1;
  std::string pending_;
};

// A program running in the background with the environment and working
// directory of `opts` (env, unset and cwd; input and timeout are not used) and
// both output streams written to files of its own; its process group is killed
// when the object goes away.
class captured_process {
 public:
  captured_process(const std::vector<std::string>& argv, const run_options& opts);
  ~captured_process();
  captured_process(const captured_process&) = delete;
  captured_process& operator=(const captured_process&) = delete;
  // Everything written to standard error (output) so far.
  std::string err() const;
  std::string out() const;
  // Waits until standard error holds `text` after byte `from`; true when it
  // does within the time.
  bool wait_for_err(const std::string& text, int timeout_ms, size_t from = 0) const;
  // Waits for the process to end; its exit status (128 + signal), or -1 when
  // it is still running after the time.
  int wait_exit(int timeout_ms);
  // Kills the process group and collects the process; the status as above.
  int stop();
  int pid() const { return pid_; }

 private:
  temp_dir dir_;
  int pid_ = -1;
  int status_ = -1;
  int tty_master_ = -1;  // the terminal's other end, with terminal_input
};

// Sets (or with no value unsets) one environment variable for the life of
// the object; the previous value, or its absence, comes back after.
class scoped_env {
 public:
  scoped_env(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  ~scoped_env() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  scoped_env(const scoped_env&) = delete;
  scoped_env& operator=(const scoped_env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);

}  // namespace test_support
