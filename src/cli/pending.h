// Commands whose implementation has not landed yet. Each says so on standard
// error and fails, so nothing pretends to succeed.
#pragma once

// Each returns the exit status of its command.
int login_device(const char* device_name, const char* token, const char* host, const char* port);
int mint_enrolment_token(long ttl_seconds, const char* host, const char* port);
int logout_profile();
int show_whoami();
int run_bridge(const char* host, const char* port);
