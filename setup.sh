#!/usr/bin/env bash
# Installs what the build and the tests need on a Debian machine, when missing:
# a C++ compiler, CMake, Ninja, GoogleTest's sources and libseccomp; for the
# i386 preset (./setup.sh i386) also the compiler's 32-bit libraries and the
# 32-bit libseccomp (the i386 architecture is added to dpkg for it).
set -euo pipefail

missing=()
command -v g++ >/dev/null || missing+=(g++)
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
[ -f /usr/src/googletest/CMakeLists.txt ] || missing+=(googletest)
[ -f /usr/include/seccomp.h ] || missing+=(libseccomp-dev)
foreign=()
if [ "${1:-}" = i386 ]; then
  echo 'int main(){}' | g++ -m32 -x c++ - -o /dev/null 2>/dev/null || missing+=(g++-multilib)
  # The build audit's filter library, 32-bit: Debian's multiarch package.
  if ! echo 'int main(){}' | g++ -m32 -x c++ - -lseccomp -o /dev/null 2>/dev/null; then
    missing+=(libseccomp-dev:i386)
    dpkg --print-foreign-architectures | grep -qx i386 || foreign=(i386)
  fi
fi

[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
  sudo=(sudo)
else
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: run this script as root (or with password-less sudo), or install them yourself:" >&2
  echo "    apt-get update && apt-get install -y ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
[ ${#foreign[@]} -eq 0 ] || "${sudo[@]}" dpkg --add-architecture "${foreign[@]}"
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q "${missing[@]}"
