#!/usr/bin/env bash
# Installs what is missing, builds, and runs the programs on a scratch test
# directory and a scratch host, showing what each prints.
set -euo pipefail
cd "$(dirname "$0")"
./build.sh default >/dev/null
bin=$PWD/build/default/bin

scratch=$(mktemp -d "${TMPDIR:-/tmp}/keln-demo.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export KELN_HOST=$scratch/host
cd "$scratch"

run() {
  printf '\n$ %s\n' "$*"
  "$@" || printf '[exit %d]\n' "$?"
}

run "$bin/kelnprobe" -n
run "$bin/kelnprobe" null -t -c 100000000
run "$bin/kelnprobe" mktree
run "$bin/kelnprobe" stattree -t -c 2
run "$bin/kelnprobe" rmtree
run "$bin/kelnprobe" getwd
run "$bin/kelnprobe" creat
run "$bin/kelnprobe" rdwr -t -c 3 -b 64k
run "$bin/kelnprobe" readdir -c 3
mkdir -p testdir && touch testdir/ismtest.dir
for test in creat-rm-load xcreat-load rename-load mkdir-load; do
  run "$bin/kelnprobe" "$test" -t -c 100000 testdir
done
run "$bin/kelnprobe" mmap -t -c 10 testdir
for test in link symlink statfs access seekdir; do
  run "$bin/kelnprobe" "$test" -t
done
run "$bin/kelnprobe" xdev          # without a second file system, half of it is said not run
mkdir -p suite
run "$bin/kelnsuite" suite         # every file-system test in suite/, one verdict each

# A scratch host: two VOBs and a view, in two commands.
run "$bin/kelnhost" mkvob proj doc
run "$bin/kelnhost" mkview dev
run "$bin/kelnhost" lsvob
run "$bin/kelnhost" lsview
run ls "$KELN_HOST/viewroot/dev"

# The control probes on that host: a second tag for the view, what the driver
# says of a path in it, of a file in a VOB and of the VOBs, then the tag again.
run "$bin/kelnprobe" mktag T "$KELN_HOST/view-storage/dev.vws"
run "$bin/kelnprobe" getview "$KELN_HOST/viewroot/T/proj"
echo 'int x;' >"$KELN_HOST/viewroot/T/proj/x.c"
run "$bin/kelnprobe" xstat "$KELN_HOST/viewroot/T/proj/x.c"
run "$bin/kelnprobe" getvob "$KELN_HOST/viewroot/T/proj/x.c"
run "$bin/kelnprobe" getvoblist
run "$bin/kelnprobe" getrcsid
run "$bin/kelnprobe" setview T
run "$bin/kelnprobe" rmtag T
run "$bin/kelnprobe" rmtag T

# Probes of that host, and the journals of what the driver was asked to do.
file=$KELN_HOST/viewroot/dev/proj/hello.c
echo hello >"$file"
run "$bin/kelnprobe" getcache
run "$bin/kelnprobe" setmtype "$file" branch
run "$bin/kelnprobe" setaudited "$file"
run "$bin/kelnprobe" xstat "$file"
run "$bin/kelnprobe" inval-obj -c 2 "$file"
run "$bin/kelnprobe" reval
run "$bin/kelnhost" journal inval
printf '#!/bin/sh\n"%s" getaudit\n' "$bin/kelnprobe" >showaudit && chmod +x showaudit
run env COMSPEC=./showaudit "$bin/kelnprobe" setaudit 0x10 5 7 build.audit
run "$bin/kelnhost" journal audit
run "$bin/kelnprobe" umountall
run "$bin/kelnprobe" getvob "$file"
run "$bin/kelnhost" mount proj
run "$bin/kelnprobe" getvob "$file"

run "$bin/dosrelay"
run "$bin/dosrelay" 'echo to standard output; echo to standard error >&2'
run "$bin/dosrelay" exit 3
run env COMSPEC=/no/such/shell "$bin/dosrelay" echo hi

# Logon credentials: the primary group of this logon session's processes,
# the caller's credentials registered and dumped, then flushed.
run env KELN_PRIMARY_GROUP="$(id -g)" "$bin/credkeeper" -r -d
run "$bin/kelnhost" lsprimary
run "$bin/credkeeper" -f
run "$bin/kelnhost" journal credentials

# tracerun in the view: the command runs as the build (session, 3) of a
# session that tracerun opens and frees, and tracerun exits with its status.
cd "$KELN_HOST/viewroot/dev"
run "$bin/tracerun" -Version
run "$bin/tracerun" -c "'$bin/kelnprobe' getaudit"
run "$bin/tracerun" -c 'exit 7'
run "$bin/kelnhost" lssession
run "$bin/kelnhost" lsbuild
run "$bin/kelnhost" journal audit
cd "$scratch"
run "$bin/tracerun" -c 'exit 7'
