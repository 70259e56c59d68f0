// pinwatch: shows each change of the parallel port's status register at 0x379,
// in decimal and as eight binary digits, bit 7 first.
#include <fcntl.h>
#include <linux/ppdev.h>
#include <sys/io.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned short status_port = 0x379;
// The kernel's device for the first parallel port it knows, onboard or on a card.
constexpr const char* device = "/dev/parport0";

// Neither the port nor the device: one line with both causes, and the end.
[[noreturn]] void melde(int port_fehler, int geraet_fehler)
{
    std::fprintf(stderr, "pinwatch: kein Zugriff auf Port 0x379: %s; %s: %s\n",
                 port_fehler == EPERM    ? "nur als root oder mit CAP_SYS_RAWIO erlaubt"
                 : port_fehler == ENOSYS ? "der Kernel unterstützt keine I/O-Port-Rechte"
                                         : std::strerror(port_fehler),
                 device,
                 geraet_fehler == ENOENT   ? "nicht vorhanden (ist ppdev geladen? modprobe ppdev)"
                 : geraet_fehler == EACCES ? "keine Berechtigung (nicht in der Gruppe lp? usermod -aG lp BENUTZER)"
                                           : std::strerror(geraet_fehler));
    std::exit(1);
}

// Reads the status register: directly, asking for the port before every read, while the kernel
// grants it; once it refuses, through the port device, claimed for good.
int lese()
{
    static int geraet = -1;
    if (geraet < 0) {
        if (ioperm(status_port, 1, 1) == 0)
            return inb(status_port);
        const int port_fehler = errno;
        geraet = open(device, O_RDWR | O_CLOEXEC);
        if (geraet < 0 || ioctl(geraet, PPCLAIM) != 0)
            melde(port_fehler, errno);
    }
    unsigned char wert = 0;
    if (ioctl(geraet, PPRSTATUS, &wert) != 0) {
        std::fprintf(stderr, "pinwatch: %s: %s\n", device, std::strerror(errno));
        std::exit(1);
    }
    return wert;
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
