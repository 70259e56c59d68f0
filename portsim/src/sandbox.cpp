#include "sandbox.hpp"

#include <fcntl.h>
#include <linux/capability.h>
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
#include "system_call_filter.hpp"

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
    {"null", "/dev/null"},       {"zero", "/dev/zero"},   {"full", "/dev/full"},     {"random", "/dev/random"},
    {"urandom", "/dev/urandom"}, {"tty", "/dev/tty"},     {"pts", "/dev/pts"},       {"shm", "/dev/shm"},
    {"fd", "/dev/fd"},           {"stdin", "/dev/stdin"}, {"stdout", "/dev/stdout"}, {"stderr", "/dev/stderr"},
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

// Files through which a read or write reaches a device's registers: a PCI device's BARs (resourceN,
// also _wc and _resize), its configuration space and its ROM; a PCI bus's legacy I/O ports and memory.
std::vector<std::string> register_files()
{
    std::vector<std::string> files;
    std::error_code error;
    const auto add = [&files, &error](const std::filesystem::path& file) {
        const auto real = std::filesystem::canonical(file, error);
        if (!error && std::filesystem::is_regular_file(real, error))
            files.push_back(real.string());
    };
    for (const auto& device : std::filesystem::directory_iterator("/sys/bus/pci/devices", error))
        for (const auto& entry : std::filesystem::directory_iterator(device.path(), error)) {
            const std::string name = entry.path().filename().string();
            if ((name.starts_with("resource") && name != "resource") || name == "config" || name == "rom")
                add(entry.path());
        }
    for (const auto& bus : std::filesystem::directory_iterator("/sys/class/pci_bus", error))
        for (const char* name : {"legacy_io", "legacy_mem"})
            if (std::filesystem::exists(bus.path() / name, error))
                add(bus.path() / name);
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

}  // namespace

Sandbox::Sandbox(const std::vector<std::string>& writable, const std::vector<std::string>& devices,
                 PortListing port_listing)
    : root_(::geteuid() == 0), register_files_(register_files()), port_listing_(std::move(port_listing))
{
    for (const auto& name : devices)
        device_paths_.push_back("/dev/" + name);
    std::error_code error;
    working_directory_ = std::filesystem::current_path(error).string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc/sys/dev", error))
        if (entry.path().filename() != "parport")
            kernel_dev_entries_.push_back(entry.path().filename().string());
    if (!root_)
        return;
    for (const auto& directory : writable)
        if (std::filesystem::is_directory(directory))
            writable_.push_back(directory);
}

SandboxFailure Sandbox::enter_namespaces()
{
    // The PID namespace is for the children to come: the first of them is its init. A network
    // namespace without a link: no service listening on the machine, a print server that drives a
    // parallel port say, and no abstract socket is in reach.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWIPC | CLONE_NEWNET) != 0)
        return failed("unshare(CLONE_NEWUSER|CLONE_NEWNS|CLONE_NEWPID|CLONE_NEWIPC|CLONE_NEWNET)");
    return {};
}

void Sandbox::write_id_maps(pid_t child) const
{
    const std::string proc = "/proc/" + std::to_string(child);
    if (root_) {
        // Root inside, nobody outside: what the program leaves behind, a file or a signal, carries
        // no more power than nobody's.
        const std::string map = "0 " + std::to_string(nobody) + " 1\n";
        write_file(proc + "/uid_map", map);
        write_file(proc + "/gid_map", map);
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
    // Writing the maps changed no credentials: the ids are set anew inside, where 0 is nobody
    // outside, and the groups of real root go. The namespace's capabilities stay, for the walls.
    if (root_) {
        if (::syscall(SYS_setgroups, 0, nullptr) != 0)
            return failed("setgroups(0, NULL)");
        if (::syscall(SYS_setresgid, 0, 0, 0) != 0)
            return failed("setresgid(0, 0, 0)");
        if (::syscall(SYS_setresuid, 0, 0, 0) != 0)
            return failed("setresuid(0, 0, 0)");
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
    // The message queues of the program's own IPC namespace, not those of ours.
    if (::mkdir("/dev/mqueue", 0755) != 0)
        return failed("mkdir", "/dev/mqueue");
    if (::mount("mqueue", "/dev/mqueue", "mqueue", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 && errno != ENODEV)
        return failed("mount(\"mqueue\")", "/dev/mqueue");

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

    if (!register_files_.empty()) {
        // Each register file is covered by an empty read-only file; the one it is bound from goes again.
        constexpr const char* empty = "/dev/.empty";
        const int fd = ::open(empty, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
        if (fd < 0)
            return failed("open(O_CREAT)", empty);
        ::close(fd);
        for (const auto& file : register_files_) {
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

    // Root in this namespace could undo all of the above; a namespace the program makes
    // itself gets these mounts locked.
    if (::prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN, 0, 0, 0) != 0)
        return failed("prctl(PR_CAPBSET_DROP, CAP_SYS_ADMIN)");
    return {};
}

SandboxFailure Sandbox::enter_walls() const
{
    // A /proc of the PID namespace it is in: no process outside has an entry there.
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return failed("mount(\"proc\")", "/proc");
    // PCI configuration space, by bus and device.
    struct stat status {};
    if (::stat("/proc/bus/pci", &status) == 0 &&
        ::mount("tmpfs", "/proc/bus/pci", "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=0555") !=
            0)
        return failed("mount(\"tmpfs\")", "/proc/bus/pci");
    // The kernel's list of parallel ports, in the /proc of this namespace.
    if (const SandboxFailure failure = show_port_listing(); failure.step)
        return failure;
    // The directory that portsim ran in, as the walls' mounts show it; where the program may not
    // enter it (as nobody), it stays where it was, as a directory it may not search.
    [[maybe_unused]] const int entered = working_directory_.empty() ? 0 : ::chdir(working_directory_.c_str());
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
    sock_fprog program = system_call_filter();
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
