// A stand-in for an app that will not quit when asked: ignores TERM, starts one helper process
// that ignores it too, and waits until it is killed. Its arguments are ignored.
#include <signal.h>
#include <unistd.h>

int main() {
    signal(SIGTERM, SIG_IGN);
    if (fork() == 0) {
        for (;;) pause();
    }
    for (;;) pause();
}
