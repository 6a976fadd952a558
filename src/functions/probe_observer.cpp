// Who is told of the tool probe's commands. Kept apart from the probe itself,
// so that whoever sets it (the record) brings in nothing else of the probe.
#include "functions/scan_tools.h"

namespace {

// Set before the first probe starts; read on the loop's thread.
probe_observer current = nullptr;

}  // namespace

void scan_tools_observe(probe_observer observer) {
  current = observer;
}

probe_observer scan_tools_observer() {
  return current;
}
