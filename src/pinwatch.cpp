// pinwatch: shows each change of the parallel port's status register at 0x379,
// in decimal and as eight binary digits, bit 7 first.
#include <fcntl.h>
#include <glob.h>
#include <linux/ppdev.h>
#include <sys/io.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

// The two tools agree on the port through record locks on the device file, so that neither
// claim ever waits in the kernel: there a PPCLAIM that waits holds one lock over every ioctl of the
// port devices, also the holder's that would give the port back, and the kernel's handover of the
// port to a waiting device can hang it. Byte 0 is held by the tool that has the port, byte 1 by
// each that wants it.
constexpr off_t hat_port = 0;
constexpr off_t will_port = 1;

struct flock byte_sperre(short art, off_t byte)
{
    struct flock sperre {};
    sperre.l_type = art;
    sperre.l_whence = SEEK_SET;
    sperre.l_start = byte;
    sperre.l_len = 1;
    return sperre;
}

bool sperre(int geraet, short art, off_t byte, int befehl)
{
    struct flock sperre = byte_sperre(art, byte);
    return fcntl(geraet, befehl, &sperre) == 0;
}

bool andere_wollen(int geraet)
{
    struct flock sperre = byte_sperre(F_WRLCK, will_port);
    return fcntl(geraet, F_GETLK, &sperre) == 0 && sperre.l_type != F_UNLCK;
}

bool beanspruche(int geraet) { return sperre(geraet, F_WRLCK, hat_port, F_SETLKW) && ioctl(geraet, PPCLAIM) == 0; }

// The port to those that want it, until the last has taken it; then back, once they are done.
bool gib_ab(int geraet)
{
    if (ioctl(geraet, PPRELEASE) != 0 || !sperre(geraet, F_UNLCK, hat_port, F_SETLK))
        return false;
    while (andere_wollen(geraet))
        usleep(1000);
    return beanspruche(geraet);
}

[[noreturn]] void geraet_fehler()
{
    std::fprintf(stderr, "pinwatch: %s: %s\n", device, std::strerror(errno));
    std::exit(1);
}

// Reads the status register: directly, asking for the port before every read, while the kernel
// grants it; once it refuses, or where 0x378 is an empty bus, through the port device. Claimed
// there once, the port goes to pinpoke as soon as it asks, and to others waiting for it (the
// printer driver) at the first PPYIELD after the kernel's time slice; it comes back after them.
int lese()
{
    static const bool nur_geraet = kein_port_bei_0x378();
    static int geraet = -1;
    if (geraet < 0) {
        if (!nur_geraet && ioperm(status_port, 1, 1) == 0)
            return inb(status_port);
        const int port_fehler = nur_geraet ? ENXIO : errno;
        geraet = open(device, O_RDWR | O_CLOEXEC);
        if (geraet < 0 || !beanspruche(geraet))
            melde(port_fehler, errno);
    }
    unsigned char wert = 0;
    if ((andere_wollen(geraet) && !gib_ab(geraet)) || ioctl(geraet, PPYIELD) != 0 ||
        ioctl(geraet, PPRSTATUS, &wert) != 0)
        geraet_fehler();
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
