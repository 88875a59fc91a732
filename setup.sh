#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, when missing:
# a C++ compiler, CMake, Ninja, GoogleTest, libseccomp (for the build audit),
# groff (for the manual pages' check) and bash-completion (for the
# completion's). ./setup.sh PRESET adds what a preset needs beyond that (i386,
# clang, aarch64: the 32-bit and arm64 libseccomp come from Debian's multiarch
# packages, for which dpkg is given the architecture); ./setup.sh package what
# makes and checks the Debian package.
#
# It never removes a package: when installing one would remove another (the
# 32-bit compiler and an arm64 cross gcc conflict in Debian), it installs
# nothing of that set, says which packages stand in the way, and fails.
set -euo pipefail
preset=${1:-default}

missing=()
command -v g++ >/dev/null || missing+=(g++)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v groff >/dev/null || missing+=(groff-base)
[ -f /usr/share/bash-completion/bash_completion ] || missing+=(bash-completion)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
[ -f /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
[ -f /usr/include/seccomp.h ] || missing+=(libseccomp-dev)

# What a preset needs beyond that.
extra=() foreign=()
case $preset in
  i386)
    echo 'int main(){}' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null || extra+=(g++-multilib)
    [ -f /usr/lib/i386-linux-gnu/libseccomp.so ] || { extra+=(libseccomp-dev:i386); foreign+=(i386); }
    ;;
  clang) command -v clang++ >/dev/null || extra+=(clang) ;;
  package)
    command -v dpkg-shlibdeps >/dev/null || extra+=(dpkg-dev)
    command -v lintian >/dev/null || extra+=(lintian)
    ;;
  aarch64)
    command -v clang++ >/dev/null || extra+=(clang)
    command -v aarch64-linux-gnu-ld >/dev/null || extra+=(binutils-aarch64-linux-gnu)
    [ -d /usr/aarch64-linux-gnu/include/c++ ] || extra+=(libstdc++-12-dev-arm64-cross)
    command -v qemu-aarch64 >/dev/null || extra+=(qemu-user)
    [ -f /usr/lib/aarch64-linux-gnu/libseccomp.so ] || { extra+=(libseccomp-dev:arm64); foreign+=(arm64); }
    [ -f /usr/lib/aarch64-linux-gnu/libstdc++.so.6 ] || { extra+=(libstdc++6:arm64); foreign+=(arm64); }
    ;;
esac

[ ${#missing[@]} -eq 0 ] && [ ${#extra[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  sudo=(sudo)
else
  echo "setup: these Debian packages are missing: ${missing[*]} ${extra[*]}" >&2
  echo "setup: run this script as root (or with password-less sudo), or install them yourself:" >&2
  echo "    apt-get update && apt-get install --no-remove ${missing[*]} ${extra[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt=("${sudo[@]}" apt-get -q -y -o DPkg::Lock::Timeout=600)

# Installs the packages named, or nothing at all when that would remove one.
install() {
  echo "setup: installing $*"
  "${apt[@]}" install --no-remove "$@" && return 0
  local removed
  removed=$(apt-get -s install "$@" 2>/dev/null | sed -n 's/^Remv \([^ ]*\).*/\1/p' | xargs)
  if [ -n "$removed" ]; then
    echo "setup: $* not installed: it would remove $removed" >&2
  else
    echo "setup: $* could not be installed" >&2
  fi
  return 1
}

for arch in "${foreign[@]}"; do
  dpkg --print-foreign-architectures | grep -qx "$arch" || "${sudo[@]}" dpkg --add-architecture "$arch"
done
"${apt[@]}" update
[ ${#missing[@]} -eq 0 ] || install "${missing[@]}"
[ ${#extra[@]} -eq 0 ] || install "${extra[@]}"
