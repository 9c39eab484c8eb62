// patchwarden: hotfix packer (modes Add, Config) and controller (one step of a
// multi-fix run per start, answered through the exit code).
#include "controller/dispatch.h"

int main(int argc, char** argv) { return RunProgram(argc, argv); }
