#!/bin/busybox sh
# The test machine's first process (busybox sh): it loads the modules the
# test asked for, names the disks by their serial (/dev/disk-NAME), runs
# the test's /job.sh and powers off. Results go to the second serial port
# (descriptor 3), one line each; the console (first port) keeps the
# kernel's messages. The host reads "@@ end" as the sign that the job ran
# to its end, and "@@ error ..." as a failure of the job itself.

/bin/busybox --install -s /bin
export PATH=/bin:/opt/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs -o size=512m tmpfs /tmp
stty -F /dev/ttyS1 raw -echo 2>/dev/null
exec 3>/dev/ttyS1

say() { echo "$*" >&3; }
fail() {
    say "@@ error $*"
    say "@@ end"
    sync
    poweroff -f
}
must() { "$@" || fail "$* (status $?)"; }

for module in /lib/modules/*.ko; do
    insmod "$module" || fail "insmod $module"
done
for block in /sys/block/vd*; do
    [ -e "$block" ] && ln -s "/dev/${block##*/}" "/dev/disk-$(cat "$block/serial")"
done

# hex TEXT: TEXT as lower-case hexadecimal, so that any name travels.
hex() { printf '%s' "$1" | xxd -p | tr -d '\n'; }

# listing DIR: one "@@ file" line per entry of DIR: its name in hex, its
# kind, its size and the SHA-256 of its content (regular files only).
listing() {
    for path in "$1"/* "$1"/.*; do
        name=${path##*/}
        case $name in .|..) continue ;; esac
        if [ -L "$path" ]; then
            say "@@ file $(hex "$name") link 0 -"
        elif [ -f "$path" ]; then
            sum=$(sha256sum < "$path" 2>/dev/null) || sum="unreadable"
            say "@@ file $(hex "$name") file $(stat -c %s "$path") ${sum%% *}"
        elif [ -e "$path" ]; then
            say "@@ file $(hex "$name") other 0 -"
        fi
    done
}

# compare NAME EXPECTED DIGEST: where NAME does not hold the SHA-256
# DIGEST, the first byte at which it differs from the file EXPECTED.
compare() {
    [ -f "$1" ] || return 0
    sum=$(sha256sum < "$1")
    [ "${sum%% *}" = "$3" ] && return 0
    say "@@ differs $(hex "$1") $(cmp "$2" "$1" 2>&1 | tr '\n' ' ')"
}

# convert ARGUMENTS: runs the program under test in the current directory
# and reports its status and what it printed (in hex).
convert() {
    status=0
    /velmorix "$@" > /tmp/stdout 2>/tmp/stderr || status=$?
    printed=$(xxd -p /tmp/stdout | tr -d '\n')
    errors=$(xxd -p /tmp/stderr | tr -d '\n')
    say "@@ run $status ${printed:--} ${errors:--}"
}

. /job.sh
say "@@ end"
sync
poweroff -f
