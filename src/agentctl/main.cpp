// vellumgrid-agent
#include "agentctl/agentctl.hpp"

// The value run_program returns becomes the process's exit status.
int main(int argc, char** argv) { return vellumgrid::agentctl::run_program(argc, argv); }
