// pinpoke: sets the data lines D0..D7 of the parallel port at 0x378 from a bit pattern.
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

constexpr unsigned short data_port = 0x378;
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
    std::fprintf(stderr, "pinpoke: kein Zugriff auf Ports 0x378-0x37A: %s; %s: %s\n",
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

// Writes the data register: directly, after asking for the port block 0x378-0x37A, where the
// kernel grants it and a port is there; else through the port device, claimed for the write
// (once pinwatch has let go of it) and released.
void sende(int wert)
{
    const bool nur_geraet = kein_port_bei_0x378();
    if (!nur_geraet && ioperm(data_port, 3, 1) == 0) {
        outb(static_cast<unsigned char>(wert), data_port);
        return;
    }
    const int port_fehler = nur_geraet ? ENXIO : errno;
    const int geraet = open(device, O_RDWR | O_CLOEXEC);
    if (geraet < 0 || !sperre(geraet, F_RDLCK, will_port, F_SETLK) || !sperre(geraet, F_WRLCK, hat_port, F_SETLKW) ||
        !sperre(geraet, F_UNLCK, will_port, F_SETLK) || ioctl(geraet, PPCLAIM) != 0)
        melde(port_fehler, errno);
    unsigned char byte = static_cast<unsigned char>(wert);
    if (ioctl(geraet, PPWDATA, &byte) != 0 || ioctl(geraet, PPRELEASE) != 0) {
        std::fprintf(stderr, "pinpoke: %s: %s\n", device, std::strerror(errno));
        std::exit(1);
    }
    close(geraet);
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
