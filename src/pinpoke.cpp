// pinpoke: sets the data lines D0..D7 of the parallel port at 0x378 from a bit pattern.
#include <sys/io.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned short data_port = 0x378;

// Asks for the port block 0x378-0x37A, then writes the data register; without access it ends the program.
void sende(int wert)
{
    if (ioperm(data_port, 3, 1) != 0) {
        const int fehler = errno;
        std::fprintf(stderr, "pinpoke: kein Zugriff auf Ports 0x378-0x37A: %s\n",
                     fehler == EPERM    ? "nur als root oder mit CAP_SYS_RAWIO erlaubt"
                     : fehler == ENOSYS ? "der Kernel unterstützt keine I/O-Port-Rechte"
                                        : std::strerror(fehler));
        std::exit(1);
    }
    outb(static_cast<unsigned char>(wert), data_port);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::puts("Schreibt 8 Bit auf D0..D7 des Parallelports.");
        std::puts("Benutzung (Beispiel):");
        std::puts("pinpoke 10110011");
        return 2;
    }

    // Eight steps, the first byte becoming bit 7; past the argument's end every bit is 0.
    const char* muster = argv[1];
    int wert = 0;
    for (int stelle = 0; stelle < 8; ++stelle) {
        wert *= 2;
        if (*muster == '1')
            wert += 1;
        if (*muster != '\0')
            ++muster;
    }

    std::printf("Sende dezimal %i\n", wert);
    // On a pipe stdout is block-buffered: the report must be out before a refusal is written to stderr.
    std::fflush(stdout);
    sende(wert);
    return 0;
}
