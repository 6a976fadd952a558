// The program's own permuting long-option parser and the usage line.
#pragma once

#include <cstdio>

// One entry of a long-option table; an entry with no name ends the table.
struct long_option {
  const char* name;  // long name without the leading "--"
  int has_arg;       // 0: takes no value; 1: requires a value
  int val;           // the short option character this long option stands for
};

// The parser's state, one per parse.
struct option_cursor {
  int next_index = 1;           // first argument not yet consumed, counted after reordering
  int option_char = 0;          // character of the option just returned
  const char* value = nullptr;  // the option's value text, when it has one
  int long_index = -1;          // table position of the long option just matched, else -1
  int scan_index = 1;           // where the next scan starts
  int cluster_pos = 0;          // position inside a cluster of short options
  int skipped = 0;              // non-option arguments passed over so far
};

constexpr int option_unknown = '?';        // unrecognised or ambiguous option
constexpr int option_missing_value = ':';  // an option whose required value is missing

// Returns the next option's character, option_unknown, option_missing_value, or
// -1 when no options remain; a value is left in cursor.value. Options are
// moved in front of operands in argv, each group keeping its order. After an
// error argv[cursor.scan_index] is the word holding the offending option.
int parse_options(option_cursor& cursor, int argc, char** argv, const char* short_options,
                  const long_option* long_options);

// Writes "Usage: quillmote-bridge <synopsis>\n" to the stream.
void print_usage(FILE* stream, const char* synopsis);
