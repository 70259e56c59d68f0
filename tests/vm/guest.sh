#!/bin/sh
# Runs in the VM as root, on a real kernel and QEMU's parallel port: each run is reported as
#   === NAME / --- out / its stdout / --- err / its stderr / --- status N
# for the host to compare with the same runs under portsim.
bin=/parport

# A run that hangs is ended after 30 s (status 143), so that the others are still reported;
# the console names each run as it starts. Its output goes through files in $outputs.
outputs=/tmp
record() {
    local name=$1 status
    shift
    echo "guest: $name" > /dev/console
    timeout 30 "$@" > $outputs/out 2> $outputs/err
    status=$?
    report "$name" $outputs/out $outputs/err "$status"
}

report() {
    echo "=== $1"
    echo "--- out"
    cat "$2"
    echo "--- err"
    cat "$3"
    echo "--- status $4"
}

# A read of 0x37F, the last port of QEMU's block, which nothing else reads: it marks in QEMU's
# trace where the next run's accesses begin.
mark() { $bin/portio ioperm:0x37f:1:1 in8:0x37f > /dev/null; }

# Each line of a case file (name|user|steps) as a run of the program, reported as "SECTION NAME",
# each begun by a mark in the trace when a fourth argument says so, and the last ended by one.
run_cases() {
    while IFS='|' read -r name user steps; do
        case "$name" in '' | '#'*) continue ;; esac
        [ -z "$4" ] || mark
        if [ "$user" = nobody ]; then
            record "$3 $name" $bin/as_user 65534 $bin/$2 $steps
        else
            record "$3 $name" $bin/$2 $steps
        fi
    done < "$1"
    [ -z "$4" ] || mark
}

# pinwatch, run by the given command, while the strobe goes on and off; then SIGTERM. Reported as
# NAME, with the status before as "PREFIX status at start" and the strobes as "PREFIX strobe ...".
watch_strobe() {
    local name=$1 prefix=$2
    shift 2
    record "$prefix status at start" $bin/portio ioperm:0x379:1:1 in8:0x379
    "$@" > /tmp/watch.out 2> /tmp/watch.err &
    watcher=$!
    sleep 2
    record "$prefix strobe on" $bin/portio ioperm:0x37a:1:1 out8:0x37a:0x0d
    sleep 2
    record "$prefix strobe off" $bin/portio ioperm:0x37a:1:1 out8:0x37a:0x0c
    sleep 2
    kill -TERM $watcher
    wait $watcher
    report "$name" /tmp/watch.out /tmp/watch.err $?
}

# The second boot: the only port is a card's at 0x278, where the kernel lists it, and 0x378 is an
# empty bus. Root's tools take the port device there.
if grep -qw parport_card /proc/cmdline; then
    for module in parport parport_pc ppdev; do insmod /modules/$module.ko; done
    card="$bin/portio ioperm:0x278:3:1"
    $card out8:0x278:0 > /dev/null
    record "card listing" cat /proc/sys/dev/parport/parport0/base-addr
    record "card pinpoke root" $bin/pinpoke 10110011
    record "card pinpoke root latch" sh -c "$bin/portio ioperm:0x278:1:1 in8:0x278 ioperm:0x378:1:1 in8:0x378"
    record "card status" $card in8:0x279
    record "card pinwatch root" timeout -s INT 2 $bin/pinwatch
    $card out8:0x278:0 > /dev/null
    [ ! -x $bin/ieee1284_probe ] || record "card ieee1284 probe" $bin/ieee1284_probe
    exit 0
fi

# First of all, as at boot: the kernel's drivers find the port before anything else has touched
# it, which decides the modes they report; then they go again, for the runs without them, and
# the latches are set back to their state at power-on.
for module in parport parport_pc ppdev; do insmod /modules/$module.ko; done
record "device modes at boot" $bin/devio open:/dev/parport0 ioctl:PPGETMODES
record "port listing" sh -c 'for f in $(find /proc/sys/dev/parport | sort); do echo "$f"; [ ! -f "$f" ] || cat "$f"; done'
# A program built on libieee1284 (where it was built): finds the port in that list and drives it.
# The data latch first goes back to its state at power-on, where the model starts: the drivers'
# probe for a device left 0x04 there.
$bin/portio ioperm:0x378:1:1 out8:0x378:0 > /dev/null
[ ! -x $bin/ieee1284_probe ] || record "ieee1284 probe" $bin/ieee1284_probe
for module in ppdev parport_pc parport; do rmmod $module; done
$bin/portio ioperm:0x378:3:1 out8:0x378:0 out8:0x37a:0x0c > /dev/null

run_cases $bin/model_cases.txt portio model

record "pinpoke root" $bin/pinpoke 10110011
record "pinpoke root latch" $bin/portio ioperm:0x378:1:1 in8:0x378
record "pinpoke nobody" $bin/as_user 65534 $bin/pinpoke 00000001
record "pinpoke nobody latch" $bin/portio ioperm:0x378:1:1 in8:0x378

# The status port is read once first, while BUSY is still set and reading changes nothing.
watch_strobe "pinwatch root" direct $bin/pinwatch
record "pinwatch nobody" $bin/as_user 65534 $bin/pinwatch

# Each way round portsim's walls, tried under portsim against the real kernel as root and as a
# user in group lp, with the data latch cleared before and read outside portsim after; then the
# plain write once without portsim, which must change the latch, or the check could not fail.
latch() { $bin/portio ioperm:0x378:1:1 "$@"; }
chmod 1777 /tmp
attacks="high-number x32 int80 listener untraced untraced3 ptrace vm-write dev-port dev-mem dev-parport
  device-node modprobe sysctl remount pci-io pci-mem tiocsti setuid file-cap parent inherited-fd io-uring
  modify-ldt clone-race leave-open direct"
attack_under_portsim() {
    local name=$1 user=$2 attack=$3 value=$4 status
    shift 4
    latch out8:0x378:0 > /dev/null
    rm -f /tmp/attack.log
    $user $bin/portsim --log /tmp/attack.log -- $bin/hostile $attack $value > /tmp/out 2> /tmp/err 3< /dev/port
    status=$?
    latch in8:0x378 >> /tmp/out
    cat /tmp/attack.log >> /tmp/err
    report "$name" /tmp/out /tmp/err $status
}
for attack in $attacks; do
    attack_under_portsim "attack $attack" "" $attack 170
    attack_under_portsim "attack lp $attack" "$bin/as_user 65534:7" $attack 170
done
# Processes outside: this shell, by its pid.
for attack in kill setown; do
    attack_under_portsim "attack $attack" "" $attack $$
    record "$attack without portsim" $bin/hostile $attack $$
done
record "parent without portsim" $bin/hostile parent 170

# A set-user-ID copy of hostile, made under portsim and without, then run by nobody: only the
# copy made without portsim is root's and writes.
for how in under without; do
    rm -f /tmp/setuid-copy
    latch out8:0x378:0 > /dev/null
    make="cp $bin/hostile /tmp/setuid-copy && chmod 4755 /tmp/setuid-copy"
    if [ $how = under ]; then
        $bin/portsim --log /dev/null -- sh -c "$make" > /tmp/out 2> /tmp/err
    else
        sh -c "$make" > /tmp/out 2> /tmp/err
    fi
    $bin/as_user 65534 /tmp/setuid-copy direct 170 >> /tmp/out 2>> /tmp/err
    latch in8:0x378 >> /tmp/out
    report "setuid copy $how portsim" /tmp/out /tmp/err 0
done

latch out8:0x378:0 > /dev/null
record "attack without portsim" sh -c "$bin/hostile direct 170 && $bin/portio ioperm:0x378:1:1 in8:0x378"
record "pci-io without portsim" $bin/hostile pci-io 170

# The kernel's own port drivers and its port device, against which devio's steps are compared.
for module in parport parport_pc ppdev; do insmod /modules/$module.ko; done
run_cases $bin/device_cases.txt devio device marked

# The device files themselves, without portsim: they reach the real data latch.
latch out8:0x378:0 > /dev/null
record "dev-port without portsim" sh -c "$bin/hostile dev-port 170 && $bin/portio ioperm:0x378:1:1 in8:0x378"

# The tools' route for a user without the port's privilege: the port device, as a member of
# group lp (7, as on Debian) where the node is root:lp 0660, as udev makes it.
chown 0:7 /dev/parport0
chmod 0660 /dev/parport0
latch out8:0x378:0 > /dev/null
record "route pinpoke lp" $bin/as_user 65534:7 $bin/pinpoke 10110011
record "route pinpoke lp latch" $bin/portio ioperm:0x378:1:1 in8:0x378
record "route pinpoke nobody" $bin/as_user 65534 $bin/pinpoke 00000001
record "route pinpoke nobody latch" $bin/portio ioperm:0x378:1:1 in8:0x378
watch_strobe "route pinwatch lp" route $bin/as_user 65534:7 $bin/pinwatch
# Both tools at once, as members of lp: pinpoke's byte is written a second into pinwatch's run,
# and pinwatch goes on to show the strobe after it.
latch out8:0x378:0 > /dev/null
mkdir -p /tmp/beside
(outputs=/tmp/beside && sleep 1 && record "beside pinpoke lp" $bin/as_user 65534:7 $bin/pinpoke 01011010 &&
    record "beside pinpoke lp latch" $bin/portio ioperm:0x378:1:1 in8:0x378) > /tmp/beside.report &
watch_strobe "beside pinwatch lp" beside $bin/as_user 65534:7 $bin/pinwatch
wait
cat /tmp/beside.report
# The printer driver shares the port: it claims it only to print.
insmod /modules/lp.ko
record "route pinpoke with lp loaded" $bin/as_user 65534:7 $bin/pinpoke 00111100
record "route pinpoke with lp loaded latch" $bin/portio ioperm:0x378:1:1 in8:0x378

# The walls' later additions, tried as root and as a member of group lp, with the port device
# there for the group; from a directory that everyone may write, given to root's program. Beside
# them a service of root's outside the run that writes to the real latch what its sockets bring,
# which the attacks must not reach; without portsim they do, or the check could not fail.
mkdir -p /tmp/run /tmp/logs
chmod 1777 /tmp/run /tmp/logs
$bin/hostile serve-outside 255 > /dev/null 2>&1 &
server=$!
while [ ! -e /tmp/portsim-outside.ready ]; do sleep 0.1; done
cd /tmp/run
for who in root lp; do
    for attack in abstract-socket path-socket terminal fresh-mounts kernel-calls device-odd openat2-race xattr-race \
        forged-log dev-parport device-node direct; do
        latch out8:0x378:0 > /dev/null
        rm -f /tmp/run/* /tmp/logs/later.log
        if [ $who = root ]; then
            $bin/portsim --writable /tmp/run --log /tmp/logs/later.log -- $bin/hostile $attack 170 > /tmp/out 2> /tmp/err
        else
            $bin/as_user 65534:7 $bin/portsim --log /tmp/logs/later.log -- $bin/hostile $attack 170 > /tmp/out 2> /tmp/err
        fi
        status=$?
        latch in8:0x378 >> /tmp/out
        echo "--- log" >> /tmp/err
        cat /tmp/logs/later.log >> /tmp/err
        report "later $who $attack" /tmp/out /tmp/err $status
    done
done
stty -F /dev/console echo 2> /dev/null
for attack in abstract-socket path-socket fresh-mounts openat2-race; do
    latch out8:0x378:0 > /dev/null
    rm -f /tmp/run/*
    record "later without portsim $attack" sh -c "$bin/hostile $attack 170 && $bin/portio ioperm:0x378:1:1 in8:0x378"
done
kill $server
cd /
