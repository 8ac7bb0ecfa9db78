# SPDX-License-Identifier: MIT
# Runs $PROGRAM under $VALGRIND --tool=$TOOL a few times, plain and with a join
# that fails while workers run; stops at the first run the tool objects to.
# With RACE=1 it is the other way round: every run must be reported as racing.
set -u
log=$(mktemp)
# The loader splits LD_PRELOAD at blanks: the libraries are named through
# links in a folder of no blanks, wherever the build is.
links=$(mktemp -d)
trap 'rm -f "$log"; rm -rf "$links"' EXIT
preload=
n=0
saved_ifs=$IFS
IFS=:
for library in $INJECT; do
    n=$((n + 1))
    ln -s "$library" "$links/$n.so"
    preload=${preload:+$preload:}$links/$n.so
done
IFS=$saved_ifs
# Usage: run STATUS [NAME=VALUE...]: the status the program must end with.
run() {
    want=$1
    shift
    env "$@" "$VALGRIND" --tool="$TOOL" --error-exitcode=99 -q "$PROGRAM" >/dev/null 2>"$log"
    status=$?
    if [ "$status" -ne "$want" ] || grep -q '^==' "$log"; then
        cat "$log"
        echo "$TOOL on $(basename "$PROGRAM") $*: status $status, expected $want" >&2
        exit 1
    fi
}
if [ "${RACE:-0}" = 1 ]; then
    case $TOOL in
    helgrind) report='Possible data race' ;;
    *) report='Conflicting (store|load)' ;;
    esac
    for i in 1 2 3; do
        env "$VALGRIND" --tool="$TOOL" --error-exitcode=99 -q "$PROGRAM" >/dev/null 2>"$log"
        status=$?
        if [ "$status" -ne 99 ] || ! grep -Eq "$report" "$log"; then
            cat "$log"
            echo "$TOOL on $(basename "$PROGRAM"): status $status and no '$report'" >&2
            exit 1
        fi
    done
    echo "$TOOL: reports the race on $(basename "$PROGRAM")"
    exit 0
fi
for i in 1 2 3 4 5; do
    run 0
done
# The workers are held before their writes, outside the mutex: a seeded delay
# could hold one inside it when the process ends, which the tools report.
for i in 1 2 3; do
    run 1 LD_PRELOAD="$preload" TRIO_FAIL=join:1:22 TRIO_DELAY=write:1:5000,write:2:5000,write:3:5000
done
echo "$TOOL: no reports on $(basename "$PROGRAM")"
