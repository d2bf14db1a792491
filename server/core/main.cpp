// Program entry of the service. The service object comes later; for now the
// program only finds its folder.
#include <cstdio>

int main() { return 0; }
