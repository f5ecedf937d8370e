// Being written: the libssh test server.
int main() { return 1; }
