// Process entry. Replaced by the command line and start-up sequence.
int main() { return 0; }
