// pinwatch: shows each change of the parallel port's status register at 0x379,
// in decimal and as eight binary digits, bit 7 first.
#include <sys/io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned short status_port = 0x379;

// Asks for the port before every read, then reads it; without access it ends the program.
int lese()
{
    if (ioperm(status_port, 1, 1) != 0) {
        const int fehler = errno;
        std::fprintf(stderr, "pinwatch: kein Zugriff auf Port 0x379: %s\n",
                     fehler == EPERM    ? "nur als root oder mit CAP_SYS_RAWIO erlaubt"
                     : fehler == ENOSYS ? "der Kernel unterstützt keine I/O-Port-Rechte"
                                        : std::strerror(fehler));
        std::exit(1);
    }
    return inb(status_port);
}

}  // namespace

int main()
{
    // The program only ever ends by a signal: line buffering gets every line out before that.
    std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);

    int vorher = 0;
    for (;;) {
        const int wert = lese();
        if (wert == vorher)
            continue;
        std::printf("%4i   ", wert);
        int rest = wert;
        for (int stelle = 128; stelle > 0; stelle /= 2) {
            std::putchar(rest >= stelle ? '1' : '0');
            rest %= stelle;
        }
        std::putchar('\n');
        vorher = wert;
    }
}
