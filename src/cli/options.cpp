#include "cli/options.h"

#include <cstring>

namespace {

bool is_option(const char* arg) {
  return arg[0] == '-' && arg[1] != '\0';
}

// Moves the `count` words at `first` in front of the `skipped` operands just
// before them, keeping both groups in order.
void rotate_in_front(char** argv, int first, int count, int skipped) {
  for (int k = 0; k < count; ++k) {
    int from = first + k;
    char* word = argv[from];
    for (int i = from; i > from - skipped; --i) argv[i] = argv[i - 1];
    argv[from - skipped] = word;
  }
}

// Finishes an option that used `words` arguments starting at scan_index.
int finish(option_cursor& c, char** argv, int words, int option) {
  rotate_in_front(argv, c.scan_index, words, c.skipped);
  c.next_index = c.scan_index - c.skipped + words;
  c.scan_index += words;
  c.option_char = option;
  return option;
}

int parse_long(option_cursor& c, int argc, char** argv, const long_option* table) {
  const char* name = argv[c.scan_index] + 2;
  const char* eq = std::strchr(name, '=');
  size_t len = eq ? static_cast<size_t>(eq - name) : std::strlen(name);

  int exact = -1, partial = -1, exact_count = 0, partial_count = 0;
  for (int i = 0; table[i].name; ++i) {
    if (std::strncmp(table[i].name, name, len) != 0) continue;
    if (std::strlen(table[i].name) == len) {
      exact = i;
      ++exact_count;
    } else {
      partial = i;
      ++partial_count;
    }
  }
  int chosen = exact_count == 1 ? exact : (exact_count == 0 && partial_count == 1 ? partial : -1);
  if (chosen < 0) {
    c.option_char = 0;
    return option_unknown;
  }
  c.long_index = chosen;
  c.option_char = table[chosen].val;
  if (eq) {
    // A value given with "=" is kept even for an option that takes none;
    // callers simply ignore it there.
    c.value = eq + 1;
    return finish(c, argv, 1, table[chosen].val);
  }
  if (table[chosen].has_arg == 1) {
    if (c.scan_index + 1 >= argc) return option_missing_value;
    c.value = argv[c.scan_index + 1];
    return finish(c, argv, 2, table[chosen].val);
  }
  return finish(c, argv, 1, table[chosen].val);
}

int parse_short(option_cursor& c, int argc, char** argv, const char* short_options) {
  const char* word = argv[c.scan_index];
  if (c.cluster_pos == 0) c.cluster_pos = 1;
  char ch = word[c.cluster_pos];
  const char* spec = ch == ':' ? nullptr : std::strchr(short_options, ch);
  c.option_char = static_cast<unsigned char>(ch);
  if (!spec) return option_unknown;

  if (spec[1] == ':') {
    const char* rest = word + c.cluster_pos + 1;
    c.cluster_pos = 0;
    if (*rest) {
      c.value = rest;
      return finish(c, argv, 1, ch);
    }
    if (c.scan_index + 1 >= argc) return option_missing_value;
    c.value = argv[c.scan_index + 1];
    return finish(c, argv, 2, ch);
  }
  ++c.cluster_pos;
  if (word[c.cluster_pos] == '\0') {
    c.cluster_pos = 0;
    return finish(c, argv, 1, ch);
  }
  // More letters follow in this cluster: the next call continues here.
  c.option_char = static_cast<unsigned char>(ch);
  return ch;
}

}  // namespace

int parse_options(option_cursor& c, int argc, char** argv, const char* short_options,
                  const long_option* long_options) {
  c.value = nullptr;
  c.long_index = -1;
  if (c.cluster_pos == 0) {
    while (c.scan_index < argc && !is_option(argv[c.scan_index])) {
      ++c.scan_index;
      ++c.skipped;
    }
    if (c.scan_index >= argc) {
      c.next_index = argc - c.skipped;
      return -1;
    }
    if (std::strcmp(argv[c.scan_index], "--") == 0) {
      rotate_in_front(argv, c.scan_index, 1, c.skipped);
      c.next_index = c.scan_index - c.skipped + 1;
      c.scan_index += 1;
      return -1;
    }
    if (argv[c.scan_index][1] == '-') return parse_long(c, argc, argv, long_options);
  }
  return parse_short(c, argc, argv, short_options);
}

void print_usage(FILE* stream, const char* synopsis) {
  std::fprintf(stream, "Usage: %s %s\n", "quillmote-bridge", synopsis);
}
