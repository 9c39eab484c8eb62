// The floor of the controller benchmark: a console program that does nothing,
// built and started exactly as patchwarden is.
int main() { return 0; }
