#!/bin/busybox sh
# The test machine's first process (busybox sh): it loads the modules the
# test asked for, names the disks by their serial (/dev/disk-NAME), runs
# the test's /job.sh and powers off. Results go to the port the host names
# on the kernel's command line (velmorix.results=: the second serial port,
# or a virtio console), on descriptor 3, one line each; the console keeps
# the kernel's messages. The host reads "@@ end" as the sign that the job ran
# to its end, and "@@ error ..." as a failure of the job itself.

/bin/busybox --install -s /bin
export PATH=/bin:/opt/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o size=512m tmpfs /tmp

say() { echo "$*" >&3; }
# Scratch files of their own for each group of commands run at once
# (vm.in_parallel sets GROUP).
T=/tmp/g
mkdir -p "$T"
fail() {
    echo "@@ error $*" >&3
    echo "@@ end" >&3
    sync
    poweroff -f
}
must() { "$@" || fail "$* (status $?)"; }

# The results' port, as the host named it (ttyS1, or hvc0 where the board
# has one UART): until it is there, failures go to the console.
exec 3>/dev/console
for module in /lib/modules/*.ko; do
    insmod "$module" || fail "insmod $module"
done
results=ttyS1
for word in $(cat /proc/cmdline); do
    case $word in velmorix.results=*) results=${word#*=} ;; esac
done
stty -F "/dev/$results" raw -echo 2>/dev/null
exec 3>"/dev/$results"
for block in /sys/block/vd*; do
    [ -e "$block" ] && ln -s "/dev/${block##*/}" "/dev/disk-$(cat "$block/serial")"
done

# hex TEXT: TEXT as lower-case hexadecimal.
hex() { printf '%s' "$1" | xxd -p | tr -d '\n'; }

# contents TAG DIR: what DIR holds, as "@@ entry TAG KIND|SIZE|NAME" for
# each entry (KIND as stat names it) and "@@ sum TAG SHA-256 NAME" for
# each regular file that could be read; or "@@ gone TAG" where DIR cannot
# be entered. Names travel as they are (UTF-8; none holds a line break).
# Two programs for a whole directory: every program started costs time.
contents() {
    if ! cd "$2" 2>/dev/null; then
        say "@@ gone $1"
        return
    fi
    stat -c '%F|%s|%n' -- * .[!.]* ..?* 2>/dev/null |
        while IFS= read -r line; do say "@@ entry $1 $line"; done
    sha256sum -- * .[!.]* ..?* > $T/sums 2>/dev/null
    while IFS= read -r line; do
        say "@@ sum $1 ${line%%  *} ${line#*  }"
    done < $T/sums
    cd /
}

# expect DIR NAME EXPECTED DIGEST: after contents DIR, where DIR/NAME
# exists but does not hold the SHA-256 DIGEST, the first byte at which it
# differs from the file EXPECTED ("@@ differs TAG-less NAME-in-hex ...").
expect() {
    while IFS= read -r line; do
        [ "${line#*  }" = "$2" ] && [ "${line%%  *}" != "$4" ] &&
            say "@@ differs $(hex "$2") $(cmp "$3" "$1/$2" 2>&1 | tr '\n' ' ')"
    done < $T/sums
}

# convert ARGUMENTS: runs the program under test in the current directory
# and reports its status and what it printed (in hex).
convert() {
    status=0
    /velmorix "$@" > $T/stdout 2>$T/stderr || status=$?
    printed=$(xxd -p $T/stdout | tr -d '\n')
    errors=$(xxd -p $T/stderr | tr -d '\n')
    say "@@ run $status ${printed:--} ${errors:--}"
}

. /job.sh
say "@@ end"
sync
poweroff -f
