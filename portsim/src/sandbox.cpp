#include "sandbox.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "system_call_error.hpp"

namespace portsim {

namespace {

// The mount API of Linux 5.2 and 5.12, called directly: older C libraries lack the wrappers.
constexpr unsigned open_tree_clone = 1;               // OPEN_TREE_CLONE
constexpr unsigned at_recursive = 0x8000;             // AT_RECURSIVE
constexpr unsigned move_mount_from_empty_path = 0x4;  // MOVE_MOUNT_F_EMPTY_PATH
constexpr std::uint64_t attribute_read_only = 0x1;    // MOUNT_ATTR_RDONLY
constexpr std::uint64_t attribute_no_devices = 0x4;   // MOUNT_ATTR_NODEV

struct MountAttributes {  // struct mount_attr
    std::uint64_t set;
    std::uint64_t clear;
    std::uint64_t propagation;
    std::uint64_t user_namespace_fd;
};

int open_tree(int directory, const char* path, unsigned flags)
{
    return static_cast<int>(::syscall(SYS_open_tree, directory, path, flags | O_CLOEXEC));
}

int set_mount_attributes(int directory, const char* path, unsigned flags, std::uint64_t set, std::uint64_t clear)
{
    MountAttributes attributes{set, clear, 0, 0};
    return static_cast<int>(::syscall(SYS_mount_setattr, directory, path, flags, &attributes, sizeof attributes));
}

int move_mount(int tree, const char* target)
{
    return static_cast<int>(::syscall(SYS_move_mount, tree, "", AT_FDCWD, target, move_mount_from_empty_path));
}

SandboxFailure failed(const char* step, const char* path = nullptr) { return {step, errno, path}; }

// What the program's /dev holds: the entries that reach no hardware, taken over from ours.
// Anything else, /dev/port, /dev/mem and /dev/parport* among them, is not there.
struct DeviceEntry {
    const char* name;
    const char* path;
};
// The terminals' devpts comes along; new terminals come from its own ptmx, since the kernel finds
// the devpts of a /dev/ptmx node by the node's own directory, which a copy of it does not have.
constexpr DeviceEntry device_entries[] = {
    {"null", "/dev/null"},       {"zero", "/dev/zero"}, {"full", "/dev/full"},   {"random", "/dev/random"},
    {"urandom", "/dev/urandom"}, {"tty", "/dev/tty"},   {"pts", "/dev/pts"},     {"shm", "/dev/shm"},
    {"mqueue", "/dev/mqueue"},   {"fd", "/dev/fd"},     {"stdin", "/dev/stdin"}, {"stdout", "/dev/stdout"},
    {"stderr", "/dev/stderr"},
};
constexpr std::size_t device_count = std::size(device_entries);

// Places a copy of an entry of our /dev, which `source` holds open, at `target` in the new /dev,
// with only the mount flags that it had in ours (`original_flags`, statfs's) before `added_flags`.
SandboxFailure copy_device_entry(int source, const char* target, unsigned long original_flags,
                                 std::uint64_t added_flags)
{
    struct stat status {};
    if (::fstat(source, &status) != 0)
        return failed("fstat", target);
    if (S_ISLNK(status.st_mode)) {
        char link[256];
        const ssize_t length = ::readlinkat(source, "", link, sizeof link - 1);
        if (length < 0)
            return failed("readlink", target);
        link[length] = '\0';
        return ::symlink(link, target) == 0 ? SandboxFailure{} : failed("symlink", target);
    }
    std::uint64_t clear = 0;
    if ((added_flags & attribute_no_devices) && !(original_flags & ST_NODEV))
        clear |= attribute_no_devices;
    if ((added_flags & attribute_read_only) && !(original_flags & ST_RDONLY))
        clear |= attribute_read_only;

    const bool directory = S_ISDIR(status.st_mode);
    const int made = directory ? ::mkdir(target, 0755) : ::mknodat(AT_FDCWD, target, S_IFREG | 0600, 0);
    if (made != 0)
        return failed(directory ? "mkdir" : "mknod", target);
    const int tree = open_tree(source, "", open_tree_clone | AT_EMPTY_PATH | (directory ? at_recursive : 0));
    if (tree < 0)
        return failed("open_tree(OPEN_TREE_CLONE)", target);
    SandboxFailure failure;
    if (clear && set_mount_attributes(tree, "", AT_EMPTY_PATH, 0, clear) != 0)
        failure = failed("mount_setattr", target);
    else if (move_mount(tree, target) != 0)
        failure = failed("move_mount", target);
    ::close(tree);
    return failure;
}

// Every system call of the program stops once, at entry, for portsim to count or answer.
// Refused outright, without a stop:
//   a call through another ABI (int 0x80): it could reach the kernel's ioperm unseen (kill);
//   x32 numbers: the same calls under other numbers (ENOSYS, as a kernel without x32 says);
//   ptrace: a tracee of the program would be out of portsim's sight, and portsim out of its reach (EPERM);
//   clone with CLONE_UNTRACED, and clone3, whose flags a filter cannot read: C libraries fall back
//   to clone on ENOSYS (EPERM, ENOSYS);
//   a seccomp filter with a user-notification listener, which the kernel ranks above portsim's
//   stop and which can send a call on to the kernel (EPERM).
constexpr std::uint32_t x32_syscall_bit = 0x40000000;
constexpr std::uint32_t clone_untraced = 0x00800000;
constexpr std::uint32_t seccomp_new_listener = 1U << 3;  // SECCOMP_FILTER_FLAG_NEW_LISTENER

constexpr std::uint32_t refuse(int error) { return SECCOMP_RET_ERRNO | static_cast<std::uint32_t>(error); }

constexpr std::uint32_t argument_low(int index)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + index * sizeof(std::uint64_t));
}

sock_filter seccomp_program[] = {
    /*  0 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    /*  1 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
    /*  2 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
    /*  3 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    /*  4 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, x32_syscall_bit, 0, 1),
    /*  5 */ BPF_STMT(BPF_RET | BPF_K, refuse(ENOSYS)),
    /*  6 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_ptrace, 0, 1),
    /*  7 */ BPF_STMT(BPF_RET | BPF_K, refuse(EPERM)),
    /*  8 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 0, 1),
    /*  9 */ BPF_STMT(BPF_RET | BPF_K, refuse(ENOSYS)),
    /* 10 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 0, 2),
    /* 11 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low(0)),
    /* 12 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, clone_untraced, 3, 4),
    /* 13 */ BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_seccomp, 0, 3),
    /* 14 */ BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_low(1)),
    /* 15 */ BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, seccomp_new_listener, 0, 1),
    /* 16 */ BPF_STMT(BPF_RET | BPF_K, refuse(EPERM)),
    /* 17 */ BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE),
};

// The I/O BARs of PCI devices: reading or writing their resourceN file in sysfs is an IN or
// OUT on the device's ports, allowed to root by the file's mode alone.
std::vector<std::string> pci_port_files()
{
    std::vector<std::string> files;
    const std::filesystem::path devices = "/sys/bus/pci/devices";
    std::error_code error;
    for (const auto& device : std::filesystem::directory_iterator(devices, error)) {
        std::ifstream resources(device.path() / "resource");
        std::string line;
        for (int bar = 0; std::getline(resources, line); ++bar) {
            unsigned long long start = 0, end = 0, flags = 0;
            std::istringstream(line) >> std::hex >> start >> end >> flags;
            constexpr unsigned long long io_resource = 0x100;  // IORESOURCE_IO
            const auto file = device.path() / ("resource" + std::to_string(bar));
            if ((flags & io_resource) && std::filesystem::exists(file, error))
                files.push_back(std::filesystem::canonical(file, error).string());
        }
    }
    return files;
}

std::string read_first_line(const char* path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

void write_file(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        throw_errno("open(\"" + path + "\")");
    const ssize_t written = ::write(fd, text.data(), text.size());
    const int error = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(text.size()))
        throw_errno("write(\"" + path + "\", \"" + text.substr(0, text.find('\n')) + "\")", error);
}

// Each id that exists where portsim runs, mapped to itself: "0 0 4294967295" in the first namespace.
std::string identity_map(const char* own_map)
{
    std::ifstream file(own_map);
    std::string map;
    for (unsigned long inside, outside, count; file >> inside >> outside >> count;)
        map += std::to_string(inside) + ' ' + std::to_string(inside) + ' ' + std::to_string(count) + '\n';
    return map;
}

}  // namespace

Sandbox::Sandbox(const std::vector<std::string>& writable, const std::vector<std::string>& devices,
                 PortListing port_listing)
    : root_(::geteuid() == 0), port_listing_(std::move(port_listing))
{
    for (const auto& name : devices)
        device_paths_.push_back("/dev/" + name);
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/sys/dev", error))
        if (entry.path().filename() != "parport")
            kernel_dev_entries_.push_back(entry.path().filename().string());
    if (!root_)
        return;
    for (const auto& directory : writable)
        if (std::filesystem::is_directory(directory))
            writable_.push_back(directory);
    port_files_ = pci_port_files();
}

SandboxFailure Sandbox::enter_namespaces()
{
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return failed("unshare(CLONE_NEWUSER|CLONE_NEWNS)");
    return {};
}

void Sandbox::write_id_maps(pid_t child) const
{
    const std::string proc = "/proc/" + std::to_string(child);
    if (root_) {
        // Root keeps every id, so that its program sees and sets the same owners as outside.
        write_file(proc + "/uid_map", identity_map("/proc/self/uid_map"));
        write_file(proc + "/gid_map", identity_map("/proc/self/gid_map"));
        return;
    }
    // Without privilege the kernel lets a process map its own ids only, and no group changes.
    write_file(proc + "/setgroups", "deny");
    write_file(proc + "/uid_map", std::to_string(::geteuid()) + ' ' + std::to_string(::geteuid()) + " 1\n");
    write_file(proc + "/gid_map", std::to_string(::getegid()) + ' ' + std::to_string(::getegid()) + " 1\n");
}

SandboxFailure Sandbox::build_walls(DeviceConnections& connections, SandboxFailure& devices_missing) const
{
    // Nothing that follows may reach the mounts of the namespace that portsim runs in.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("mount(\"/\", MS_REC|MS_PRIVATE)");

    // A FUSE connection serves only mounts of the user namespace that opened it: opened here,
    // before /dev is replaced and device nodes stop opening. Without FUSE the program goes
    // without the device files, as on a PC without them.
    connections.fill(-1);
    devices_missing = {};
    for (std::size_t i = 0; i < device_paths_.size() && !devices_missing.step; ++i) {
        connections[i] = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (connections[i] < 0)
            devices_missing = failed("open", "/dev/fuse");
    }

    int sources[device_count];
    unsigned long source_flags[device_count] = {};
    for (std::size_t i = 0; i < device_count; ++i) {
        sources[i] = ::open(device_entries[i].path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct statfs file_system {};
        if (sources[i] >= 0 && ::fstatfs(sources[i], &file_system) == 0)
            source_flags[i] = static_cast<unsigned long>(file_system.f_flags);
    }

    // No device node anywhere else opens; with root's file access, nothing is written but
    // in the writable directories.
    const std::uint64_t added = attribute_no_devices | (root_ ? attribute_read_only : 0);
    if (set_mount_attributes(AT_FDCWD, "/", at_recursive, added, 0) != 0)
        return failed(root_ ? "mount_setattr(AT_RECURSIVE, MOUNT_ATTR_NODEV|MOUNT_ATTR_RDONLY)"
                            : "mount_setattr(AT_RECURSIVE, MOUNT_ATTR_NODEV)",
                      "/");
    for (const auto& directory : writable_) {
        const int tree = open_tree(AT_FDCWD, directory.c_str(), open_tree_clone | at_recursive);
        if (tree < 0)
            return failed("open_tree(OPEN_TREE_CLONE)", directory.c_str());
        const bool cleared = set_mount_attributes(tree, "", AT_EMPTY_PATH, 0, attribute_read_only) == 0;
        const SandboxFailure failure = !cleared ? failed("mount_setattr(MOUNT_ATTR_RDONLY)", directory.c_str())
                                       : move_mount(tree, directory.c_str()) != 0
                                           ? failed("move_mount", directory.c_str())
                                           : SandboxFailure{};
        ::close(tree);
        if (failure.step)
            return failure;
    }

    if (::mount("tmpfs", "/dev", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=64k") != 0)
        return failed("mount(\"tmpfs\", \"/dev\")");
    char target[64];
    for (std::size_t i = 0; i < device_count; ++i) {
        if (sources[i] < 0)
            continue;
        std::snprintf(target, sizeof target, "/dev/%s", device_entries[i].name);
        const SandboxFailure failure = copy_device_entry(sources[i], target, source_flags[i], added);
        ::close(sources[i]);
        if (failure.step)
            return failure;
    }
    if (::symlink("pts/ptmx", "/dev/ptmx") != 0)
        return failed("symlink", "/dev/ptmx");

    // Each device file is the single file of a FUSE file system, mounted on its name.
    for (std::size_t i = 0; i < device_paths_.size() && !devices_missing.step; ++i) {
        const char* path = device_paths_[i].c_str();
        char options[96];
        std::snprintf(options, sizeof options, "fd=%d,rootmode=100600,user_id=%u,group_id=%u", connections[i],
                      ::getuid(), ::getgid());
        if (::mknodat(AT_FDCWD, path, S_IFREG | 0600, 0) != 0)
            return failed("mknod", path);
        if (::mount("portsim", path, "fuse.portsim", MS_NOSUID | MS_NODEV | MS_NOEXEC, options) != 0) {
            devices_missing = failed("mount(\"fuse\")", path);
            for (std::size_t made = 0; made <= i; ++made)
                ::unlink(device_paths_[made].c_str());
        }
    }
    if (devices_missing.step) {
        for (int& fd : connections)
            if (fd >= 0)
                ::close(std::exchange(fd, -1));
    }

    if (!port_files_.empty()) {
        // Each port file is covered by an empty read-only file; the one it is bound from goes again.
        constexpr const char* empty = "/dev/.empty";
        const int fd = ::open(empty, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
        if (fd < 0)
            return failed("open(O_CREAT)", empty);
        ::close(fd);
        for (const auto& file : port_files_) {
            const int tree = open_tree(AT_FDCWD, empty, open_tree_clone);
            if (tree < 0)
                return failed("open_tree(OPEN_TREE_CLONE)", empty);
            const bool sealed = set_mount_attributes(tree, "", AT_EMPTY_PATH, attribute_read_only, 0) == 0;
            const SandboxFailure failure = !sealed ? failed("mount_setattr(MOUNT_ATTR_RDONLY)", file.c_str())
                                           : move_mount(tree, file.c_str()) != 0 ? failed("move_mount", file.c_str())
                                                                                 : SandboxFailure{};
            ::close(tree);
            if (failure.step)
                return failure;
        }
        if (::unlink(empty) != 0)
            return failed("unlink", empty);
    }

    if (const SandboxFailure failure = show_port_listing(); failure.step)
        return failure;

    // Root in this namespace could undo all of the above; a namespace the program makes
    // itself gets these mounts locked.
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0)
        return failed("prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN)");
    return {};
}

// The modelled port in the kernel's list of parallel ports, in place of ours: /proc/sys/dev is
// a read-only tmpfs, made in /dev and moved there, that holds the listing and our kernel's other
// entries, bound from where they were.
SandboxFailure Sandbox::show_port_listing() const
{
    constexpr const char* made = "/dev/.sysctl-dev";
    char path[256];
    if (::mkdir(made, 0755) != 0)
        return failed("mkdir", made);
    if (::mount("tmpfs", made, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0555,size=64k") != 0)
        return failed("mount(\"tmpfs\")", made);
    for (const auto& name : kernel_dev_entries_) {
        std::snprintf(path, sizeof path, "/proc/sys/dev/%s", name.c_str());
        const int tree = open_tree(AT_FDCWD, path, open_tree_clone | at_recursive);
        if (tree < 0)
            return failed("open_tree(OPEN_TREE_CLONE)", name.c_str());
        std::snprintf(path, sizeof path, "%s/%s", made, name.c_str());
        const SandboxFailure failure = ::mkdir(path, 0555) != 0      ? failed("mkdir", name.c_str())
                                       : move_mount(tree, path) != 0 ? failed("move_mount", name.c_str())
                                                                     : SandboxFailure{};
        ::close(tree);
        if (failure.step)
            return failure;
    }
    for (const auto& [name, text] : port_listing_) {
        std::snprintf(path, sizeof path, "%s/%s", made, name.c_str());
        if (name.ends_with('/')) {
            if (::mkdir(path, 0555) != 0)
                return failed("mkdir", name.c_str());
            continue;
        }
        const int fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
        if (fd < 0)
            return failed("open(O_CREAT)", name.c_str());
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written)
            return failed("write", name.c_str());
    }
    if (::mount(nullptr, made, nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return failed("mount(MS_REMOUNT|MS_RDONLY)", made);
    if (::mount(made, "/proc/sys/dev", nullptr, MS_MOVE, nullptr) != 0)
        return failed("mount(MS_MOVE)", "/proc/sys/dev");
    if (::rmdir(made) != 0)
        return failed("rmdir", made);
    return {};
}

SandboxFailure Sandbox::install_filter()
{
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return failed("prctl(PR_SET_NO_NEW_PRIVS)");
    sock_fprog program{static_cast<unsigned short>(std::size(seccomp_program)), seccomp_program};
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
        return failed("seccomp(SECCOMP_SET_MODE_FILTER)");
    return {};
}

std::string Sandbox::explain(const SandboxFailure& failure)
{
    const std::string step = failure.step ? failure.step : "";
    if (failure.error == ENOSYS)
        return "the kernel lacks the mount API of Linux 5.12, which portsim needs for its walls";
    if (step.starts_with("unshare") && failure.error == ENOSPC)
        return "user namespaces are switched off: sysctl user.max_user_namespaces=15000 switches them on";
    if (step.starts_with("unshare") && failure.error == EINVAL)
        return "the kernel is built without user namespaces (CONFIG_USER_NS)";
    if (failure.error != EPERM && failure.error != EACCES)
        return "";
    if (read_first_line("/proc/sys/kernel/unprivileged_userns_clone") == "0")
        return "the kernel lets only root make user namespaces: "
               "sysctl kernel.unprivileged_userns_clone=1 lets everyone";
    if (read_first_line("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
        return "AppArmor restricts user namespaces: sysctl kernel.apparmor_restrict_unprivileged_userns=0 "
               "lifts that, or an AppArmor profile for portsim that allows userns";
    if (step.starts_with("unshare"))
        return "the kernel refused a user namespace (in a container, its seccomp profile may forbid unshare)";
    return "";
}

}  // namespace portsim
