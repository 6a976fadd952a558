// The program's entry point: self-update, command dispatch, option handling.
#pragma once

// Runs the program with the process arguments; returns the exit status.
int cli_main(int argc, char** argv);
