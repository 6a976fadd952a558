// Commands whose implementation has not landed yet. Each says so on standard
// error and fails, so nothing pretends to succeed.
#pragma once

// Each returns the exit status of its command.
int run_bridge(const char* host, const char* port);
