// The "scan_tools" catalogue parser over arbitrary text; nothing is run.
// Checked: no more entries than counted, names of 1 to 63 bytes, every text
// terminated within its field, and the flags 0 or 1.
#include "functions/scan_tools.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view catalogue = fuzz::text_of(data, size);
  const size_t counted = probe_count_entries(catalogue);
  // One spare entry that must stay untouched.
  std::vector<tool_entry> entries(counted + 1);
  const size_t parsed =
      probe_parse_catalogue(std::span<tool_entry>(entries.data(), counted), catalogue);
  FUZZ_CHECK(parsed <= counted);
  for (size_t i = 0; i < parsed; ++i) {
    const tool_entry& e = entries[i];
    FUZZ_CHECK(fuzz::zero_terminated(e.name, sizeof e.name));
    const size_t name_len = std::strlen(e.name);
    FUZZ_CHECK(name_len >= 1 || std::memchr(catalogue.data(), '\0', catalogue.size()));
    FUZZ_CHECK(fuzz::zero_terminated(e.version_command, sizeof e.version_command));
    FUZZ_CHECK(fuzz::zero_terminated(e.auth_command, sizeof e.auth_command));
    FUZZ_CHECK(e.has_version_command == 0 || e.has_version_command == 1);
    FUZZ_CHECK(e.has_auth_command == 0 || e.has_auth_command == 1);
    if (e.has_version_command) FUZZ_CHECK(e.version_command[0] != '\0');
    if (e.has_auth_command) FUZZ_CHECK(e.auth_command[0] != '\0');
  }
  const tool_entry& spare = entries[counted];
  const auto* bytes = reinterpret_cast<const uint8_t*>(&spare);
  for (size_t i = 0; i < sizeof spare; ++i) FUZZ_CHECK(bytes[i] == 0);

  // A shorter table takes the first entries in order.
  if (counted > 1) {
    std::vector<tool_entry> fewer(1);
    FUZZ_CHECK(probe_parse_catalogue(fewer, catalogue) == 1);
    FUZZ_CHECK(std::memcmp(fewer[0].name, entries[0].name, sizeof fewer[0].name) == 0);
  }
  return 0;
}
