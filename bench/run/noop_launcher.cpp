// A program that does nothing: the launcher of the whole-run benchmark and the
// floor it is measured against.
int main() { return 0; }
