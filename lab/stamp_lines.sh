#!/usr/bin/env bash
# Runs a program and writes each line it prints with the wall-clock time in
# front ("SECONDS.MICROSECONDS line"), so that the lines of several hosts can
# be put in one time order. A last line "SECONDS.MICROSECONDS exit N" gives
# the program's exit status.
#
# The lab ends a run by sending SIGTERM to every process of a namespace. The
# reader ignores it and reads on until the program's output ends, so that no
# line the program printed is lost. This shell only defers it: a trap with a
# command, unlike an ignored signal, is reset in the program, which ends on
# SIGTERM as usual.
set -u
trap ':' INT TERM

"$@" 2>&1 | {
    trap '' INT TERM
    while IFS= read -r line; do
        printf '%s %s\n' "$EPOCHREALTIME" "$line"
    done
}
status=${PIPESTATUS[0]}
printf '%s exit %s\n' "$EPOCHREALTIME" "$status"
