#include <cstdio>

int main() {
    std::puts("morvelpro");
    return 0;
}
