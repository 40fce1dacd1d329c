// The floor of the host's start: linked against every shared library the host executable needs
// (by the build, with nothing dropped as unused), it is loaded and relocated as the host is, and
// exits at once.
int main() { return 0; }
