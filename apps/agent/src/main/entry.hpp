#pragma once
// The synchronous entry of the process: build identity, logging, command line, then `info` or
// the runtime with the agent body. Returns the exit status.
namespace startup {

// 0: `run` ended by the console interrupt, `info` done, help or version; 1: a failure, printed
// as "Error: " and its chain of causes; 2: a command-line error or no arguments at all.
int main_entry(int argc, char** argv);

}  // namespace startup
