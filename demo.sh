#!/usr/bin/env bash
# Installs what is missing, builds, and runs the programs on a scratch test
# directory and a scratch host, showing each command as you would type it and
# what it prints. Failures that the demo shows on purpose are announced first.
set -uo pipefail
cd "$(dirname "$0")"

bold='' plain=''
if [ -t 1 ]; then bold=$'\e[1m' plain=$'\e[0m'; fi

part() { printf '\n%s== %s%s\n' "$bold" "$*" "$plain"; }

# A command line as you would type it: words quoted only where the shell needs it.
typed() {
  local word words=()
  for word; do
    if [[ $word =~ ^[][A-Za-z0-9_./:=@%+,^-]+$ ]]; then
      words+=("$word")
    else
      words+=("'${word//\'/\'\\\'\'}'")
    fi
  done
  printf '%s' "${words[*]}"
}

commands=0 surprises=0
# Shows a command, runs it and checks that it ends with status $1.
check() {
  local expected=$1
  shift
  if [ "$1" = env ]; then
    printf '\n$ %s\n' "$(typed "${@:2}")"
  else
    printf '\n$ %s\n' "$(typed "$@")"
  fi
  "$@"
  local status=$?
  commands=$((commands + 1))
  if [ "$status" -ne "$expected" ]; then
    surprises=$((surprises + 1))
    printf '%s[exit %d, not the %d expected]%s\n' "$bold" "$status" "$expected" "$plain"
  elif [ "$status" -ne 0 ]; then
    printf '[exit %d]\n' "$status"
  fi
}
run() { check 0 "$@"; }
# A command line with a pipe, shown as it stands.
piped() {
  printf '\n$ %s\n' "$1"
  bash -o pipefail -c "$1"
  local status=$?
  commands=$((commands + 1))
  if [ "$status" -ne 0 ]; then
    surprises=$((surprises + 1))
    printf '%s[exit %d, not the 0 expected]%s\n' "$bold" "$status" "$plain"
  fi
}
# A failure shown on purpose: expect STATUS WHY COMMAND...
expect() {
  printf '\n# expected: exit %s, %s\n' "$1" "$2"
  local status=$1
  shift 2
  check "$status" "$@"
}

part "Building (./build.sh: installs what is missing, then compiles)"
if ! ./build.sh default; then
  echo "demo: the build failed; the messages above say why." >&2
  exit 1
fi
export PATH="$PWD/build/default/bin:$PATH"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/keln-demo.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export KELN_HOST=$scratch/host
printf '\nEverything below happens in the scratch directory %s,\n' "$scratch"
echo "removed at the end; the simulated host keeps its state in host/ there (KELN_HOST)."

part "kelnprobe: its catalogue of tests"
expect 1 "the list ends with status 1" kelnprobe -n

part "kelnprobe: file-system tests in a scratch test directory (kelnprobedir)"
run kelnprobe null -t -c 100000000
run kelnprobe mktree
run kelnprobe stattree -t -c 500
run kelnprobe rmtree
run kelnprobe getwd
run kelnprobe creat
run kelnprobe rdwr -t -c 10 -b 8m
run kelnprobe readdir -c 3
mkdir -p testdir && touch testdir/ismtest.dir
for test in creat-rm-load xcreat-load rename-load; do
  run kelnprobe "$test" -t -c 20000 testdir
done
run kelnprobe mkdir-load -t -c 1000 testdir
run kelnprobe mmap -t -c 50 testdir
for test in link symlink statfs access seekdir; do
  run kelnprobe "$test" -t
done
printf '\n# xdev: without a second file system given, its cross-file-system half is said not run\n'
run kelnprobe xdev

part "kelnsuite: every file-system test of kelnprobe on a directory, one verdict each"
mkdir -p suite
expect 1 "open-unlink and open-rename fail: they look for the hidden files that only the versioned file system keeps" \
  kelnsuite suite

part "kelnhost: a scratch host with two VOBs and a view, in two commands"
run kelnhost mkvob proj doc
run kelnhost mkview dev
run kelnhost lsvob
run kelnhost lsview
run ls host/viewroot/dev

part "kelnprobe: the control probes on that host"
run kelnprobe mktag T "$KELN_HOST/view-storage/dev.vws"
run kelnprobe getview host/viewroot/T/proj
echo 'int x;' >host/viewroot/T/proj/x.c
run kelnprobe xstat host/viewroot/T/proj/x.c
run kelnprobe getvob host/viewroot/T/proj/x.c
run kelnprobe getvoblist
run kelnprobe getrcsid
run kelnprobe setview T
run kelnprobe rmtag T
expect 1 "the tag T is gone" kelnprobe rmtag T

part "What the driver was asked: the host's journals"
file=host/viewroot/dev/proj/hello.c
echo hello >"$file"
run kelnprobe getcache
run kelnprobe setmtype "$file" branch
run kelnprobe setaudited "$file"
run kelnprobe xstat "$file"
run kelnprobe inval-obj -c 2 "$file"
run kelnprobe reval
run kelnhost journal inval
printf '#!/bin/sh\nkelnprobe getaudit\n' >showaudit && chmod +x showaudit
run env COMSPEC=./showaudit kelnprobe setaudit 0x10 5 7 build.audit
run kelnhost journal audit
run kelnprobe umountall
expect 1 "the VOB is unmounted" kelnprobe getvob "$file"
run kelnhost mount proj
run kelnprobe getvob "$file"

part "dosrelay: a command line through the interpreter, output and error relayed"
expect 1 "no command given" dosrelay
run dosrelay 'echo to standard output; echo to standard error >&2'
expect 3 "the command's own status" dosrelay exit 3
expect 1 "the interpreter cannot be started" env COMSPEC=/no/such/shell dosrelay echo hi

part "credkeeper: logon credentials, in a session of its own (setsid)"
run setsid -w env KELN_PRIMARY_GROUP="$(id -g)" credkeeper -r -d
run kelnhost lsprimary
run credkeeper -f
run kelnhost journal credentials

part "tracerun: a command as one audited build step in the view dev"
printf '\n$ cd "$(kelnhost root)/dev"\n'
cd "$(kelnhost root)/dev" || exit 1
run tracerun -Version
run tracerun -c 'kelnprobe getaudit'
expect 7 "the command's own status" tracerun -c 'exit 7'
run kelnhost lssession
run kelnhost lsbuild
run kelnhost journal audit

part "tracerun: the audit of a real build, and what changed in the next one"
printf '\n$ cd proj\n'
cd proj || exit 1
printf '#define ANSWER 42\n' >answer.h
printf '#include <stdio.h>\n#include "answer.h"\nint main(void) { printf("%%d\\n", ANSWER); return 0; }\n' >answer.c
echo "# answer.c includes answer.h; the build compiles it with the system's C compiler"
run tracerun -c 'cc -o answer answer.c'
first=$(kelnhost lsbuild --tsv | awk -F'\t' 'END { print $1 }')
echo "# what it did in the view; the rest of its record is the compiler's own files"
piped "kelnhost showbuild $first | grep -e '^[A-Z]' -e /viewroot/"
run sed -i s/42/43/ answer.h
run tracerun -c 'cc -o answer answer.c'
second=$(kelnhost lsbuild --tsv | awk -F'\t' 'END { print $1 }')
echo "# the new version of answer.h, and the program the second build removed before writing it anew"
run kelnhost diffbuild "$first" "$second"
run ./answer
printf '\n$ cd %s\n' "$(typed "$scratch")"
cd "$scratch" || exit 1
expect 1 "the current directory is in no view" tracerun -c 'exit 7'

part "Done"
if [ "$surprises" -eq 0 ]; then
  echo "$commands commands, each ended as expected. The scratch directory goes now;"
  echo "'man kelnprobe' (after installing) and README.md tell more, ./test.sh runs the tests."
else
  echo "$commands commands, $surprises of them did not end as expected (marked above)." >&2
  exit 1
fi
