// A program that does nothing: the floor of the whole-run benchmark, started
// as often as a run starts programs.
int main() { return 0; }
