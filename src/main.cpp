#include <cstdio>
int main() { std::puts("brenk 3.0.48"); return 0; }
