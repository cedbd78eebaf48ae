// A stand-in for an outside app that runs until it is asked to quit: TERM ends it. Its
// arguments are ignored.
#include <unistd.h>

int main() {
    for (;;) pause();
}
