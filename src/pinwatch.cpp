// pinwatch: shows each change of the parallel port's status register at 0x379,
// in decimal and as eight binary digits, bit 7 first.
#include <fcntl.h>
#include <glob.h>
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

// Where the kernel lists its parallel ports, but none at 0x378, nothing answers there: the only
// port is a card's, reached through the device.
bool kein_port_bei_0x378()
{
    glob_t liste{};
    bool anderswo = glob("/proc/sys/dev/parport/*/base-addr", 0, nullptr, &liste) == 0;
    for (size_t i = 0; anderswo && i < liste.gl_pathc; ++i) {
        FILE* datei = std::fopen(liste.gl_pathv[i], "r");
        int adresse = 0;
        if (datei != nullptr && std::fscanf(datei, "%i", &adresse) == 1 && adresse == 0x378)
            anderswo = false;
        if (datei != nullptr)
            std::fclose(datei);
    }
    globfree(&liste);
    return anderswo;
}

// Neither the port nor the device: one line with both causes, and the end.
[[noreturn]] void melde(int port_fehler, int geraet_fehler)
{
    std::fprintf(stderr, "pinwatch: kein Zugriff auf Port 0x379: %s; %s: %s\n",
                 port_fehler == ENXIO    ? "dort ist kein Port, der Kernel kennt seine Ports anderswo"
                 : port_fehler == EPERM  ? "nur als root oder mit CAP_SYS_RAWIO erlaubt"
                 : port_fehler == ENOSYS ? "der Kernel unterstützt keine I/O-Port-Rechte"
                                         : std::strerror(port_fehler),
                 device,
                 geraet_fehler == ENOENT   ? "nicht vorhanden (ist ppdev geladen? modprobe ppdev)"
                 : geraet_fehler == EACCES ? "keine Berechtigung (nicht in der Gruppe lp? usermod -aG lp BENUTZER)"
                                           : std::strerror(geraet_fehler));
    std::exit(1);
}

// Reads the status register: directly, asking for the port before every read, while the kernel
// grants it; once it refuses, or where 0x378 is an empty bus, through the port device. Claimed
// there once, the port goes to anyone waiting for it (pinpoke, the printer driver) at the first
// PPYIELD after the kernel's time slice, and comes back after them.
int lese()
{
    static const bool nur_geraet = kein_port_bei_0x378();
    static int geraet = -1;
    if (geraet < 0) {
        if (!nur_geraet && ioperm(status_port, 1, 1) == 0)
            return inb(status_port);
        const int port_fehler = nur_geraet ? ENXIO : errno;
        geraet = open(device, O_RDWR | O_CLOEXEC);
        if (geraet < 0 || ioctl(geraet, PPCLAIM) != 0)
            melde(port_fehler, errno);
    }
    unsigned char wert = 0;
    if (ioctl(geraet, PPYIELD) != 0 || ioctl(geraet, PPRSTATUS, &wert) != 0) {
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
