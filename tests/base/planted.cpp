// A library that lives only beside the test programs, never in the system
// folder: system functions must not be looked up in it.
extern "C" __declspec(dllexport) int PlantedFunction() { return 42; }
