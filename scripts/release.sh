#!/bin/sh
# Builds the two shippable vmpilot binaries and checks them:
#
#   sh scripts/release.sh
#
# Result: out/vmpilot-x86_64 and out/vmpilot-i386 (debug info stripped,
# symbol table kept), the admin tools for x86_64 as one tarball that runs
# from wherever it is unpacked (out/vmpilot-check-VERSION-x86_64.tar.gz:
# bin/vmpilot-check, its simulator in libexec/vmpilot-check, the man page,
# the guide and the JSON schema; every program fully static, libexpat and
# zlib linked in) and as a Debian package built with CPack
# (out/vmpilot-admin-tools_VERSION_amd64.deb), and out/SHA256SUMS. Both are static PIEs: glibc,
# libstdc++, libgcc, libmd and libbsd are linked in, so they need no shared
# library on the volunteer's machine and run on any x86 Linux kernel from
# 3.2 on. Their dynamic symbol tables export zoren_catch_signal and
# zoren_failed_file. The unstripped binaries stay in build-release-x86_64/
# and build-release-i386/ (driver/vmpilot) for reading crash traces.
#
# Steps: installs the build and release dependencies (root or sudo), builds
# each architecture in its own build directory, runs the whole test suite of
# the 32-bit build (the shipped one; GoogleTest is compiled for -m32 from
# /usr/src/googletest) and the release-binary tests of the 64-bit build, then
# checks each binary in out/ with readelf and ldd (ELF class, no shared
# runtime needed, both symbols exported) and runs it in an empty scratch
# slot, where it must print its banner and the missing-job-file message.
#
# Environment: JOBS (parallel jobs, default: number of CPUs).
set -e
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${JOBS:-$(nproc)}
started=$(date +%s)

sh scripts/install-deps.sh
sh scripts/install-release-deps.sh

fail() {
  echo "release: $*" >&2
  exit 1
}

# configure DIR ARCH: a fully static release build for ARCH.
configure() {
  dir=$1
  arch=$2
  set -- -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVMPILOT_FULLY_STATIC=ON
  if [ "$arch" = i386 ]; then
    # The admin tools are not shipped for i386 (they run on admins' hosts).
    set -- "$@" -DCMAKE_C_FLAGS=-m32 -DCMAKE_CXX_FLAGS=-m32 \
      -DVMPILOT_GTEST_SOURCE_DIR=/usr/src/googletest -DVMPILOT_TOOLS=OFF
  fi
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
}

echo "== i386 release build and its test suite"
configure build-release-i386 i386
ninja -C build-release-i386 -j "$jobs"
(cd build-release-i386 && ctest --output-on-failure -j "$jobs")

echo "== x86_64 release build and its release-binary tests"
configure build-release-x86_64 x86_64
ninja -C build-release-x86_64 -j "$jobs" vmpilot release_test
(cd build-release-x86_64 && ctest --output-on-failure -j "$jobs" \
  -R '^Release(Binary|Run|Install)Test\.')

echo "== x86_64 admin tools: static checker and simulator, tarball and Debian package"
ninja -C build-release-x86_64 -j "$jobs" vmpilot-check simulated_virtualbox
for program in tools/vmpilot-check sim/bin/VBoxManage sim/bin/sim_vm; do
  needed=$(LC_ALL=C readelf -d "build-release-x86_64/$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -z "$needed" ] || fail "$program needs shared libraries: $needed"
  if LC_ALL=C readelf -l "build-release-x86_64/$program" | grep -q "program interpreter"; then
    fail "$program asks for a program interpreter"
  fi
done

mkdir -p out
rm -f out/vmpilot-x86_64 out/vmpilot-i386 out/SHA256SUMS out/vmpilot-check-*.tar.gz \
  out/vmpilot-admin-tools_*.deb
objcopy --strip-debug build-release-x86_64/driver/vmpilot out/vmpilot-x86_64
objcopy --strip-debug build-release-i386/driver/vmpilot out/vmpilot-i386

# check BINARY ELF-CLASS MACHINE SIM-BIN-DIR
check() {
  binary=$1
  echo "== checking $binary"
  header=$(LC_ALL=C readelf -h "$binary")
  echo "$header" | grep -q "Class: *$2\$" || fail "$binary is not $2"
  echo "$header" | grep -q "Machine: *$3\$" || fail "$binary is not for $3"

  needed=$(LC_ALL=C readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -z "$needed" ] || fail "$binary needs shared libraries: $needed"
  if LC_ALL=C readelf -l "$binary" | grep -q "program interpreter"; then
    fail "$binary asks for a program interpreter"
  fi
  linked=$(LC_ALL=C ldd "$binary" 2>&1 || true)
  echo "ldd: $linked"
  if echo "$linked" | grep -Eq 'libstdc\+\+|libgcc_s|libmd|libbsd|libc\.so'; then
    fail "$binary links shared runtime libraries"
  fi

  symbols=$(LC_ALL=C readelf -W --dyn-syms "$binary")
  for name in zoren_catch_signal zoren_failed_file; do
    echo "$symbols" | awk -v name="$name" \
      '$5 == "GLOBAL" && $7 != "UND" && $8 == name { found = 1 } END { exit !found }' ||
      fail "$binary does not export $name"
  done
  glibc=$(LC_ALL=C readelf -V "$binary" | grep -o 'GLIBC_[0-9.]*' | sort -uV | tail -n 1)
  echo "highest glibc symbol version needed: ${glibc:-none}"

  scratch=$(mktemp -d)
  mkdir "$scratch/slot" "$scratch/home"
  status=0
  (cd "$scratch/slot" &&
    env PATH="$root/$4:/usr/bin:/bin" HOME="$scratch/home" VBOX_USER_HOME="$scratch/home/vbox" \
      "$root/$binary" </dev/null >"$scratch/out.txt" 2>&1) || status=$?
  [ -f "$scratch/slot/stderr.txt" ] && cat "$scratch/slot/stderr.txt" >>"$scratch/out.txt"
  ran_ok=yes
  grep -q ' vmpilot (7\.5\.26103): starting$' "$scratch/out.txt" || ran_ok=no
  grep -q " can't open job file vbox_job\.xml\$" "$scratch/out.txt" || ran_ok=no
  [ "$status" -eq 148 ] || ran_ok=no
  if [ $ran_ok = no ]; then
    cat "$scratch/out.txt" >&2
    rm -rf "$scratch"
    fail "$binary did not start as expected (exit status $status)"
  fi
  rm -rf "$scratch"
  echo "runs: banner and missing-job-file message, exit status $status"
  file "$binary"
}

check out/vmpilot-x86_64 ELF64 "Advanced Micro Devices X86-64" build-release-x86_64/sim/bin
check out/vmpilot-i386 ELF32 "Intel 80386" build-release-i386/sim/bin

# The tarball: the admin tools component, stripped, under one directory.
check_version=$(sed -n 's/^const char kCheckVersion\[\] = "\(.*\)";/\1/p' tools/check_command.cc)
tarball_dir="vmpilot-check-$check_version-x86_64"
stage=$(mktemp -d)
cmake --install build-release-x86_64 --component admin-tools --strip --prefix "$stage/$tarball_dir" >/dev/null
tar -C "$stage" -czf "out/$tarball_dir.tar.gz" --owner=0 --group=0 "$tarball_dir"
rm -rf "$stage"

# It must run where it is unpacked, with nothing of this tree or the
# build's libraries: plan a job against its own simulator.
scratch=$(mktemp -d)
tar -C "$scratch" -xzf "out/$tarball_dir.tar.gz"
mv "$scratch/$tarball_dir" "$scratch/elsewhere"
printf '%s\n' '<vbox_job><os_name>Linux26</os_name><memory_size_mb>512</memory_size_mb>' \
  '<job_duration>600</job_duration></vbox_job>' >"$scratch/vbox_job.xml"
: >"$scratch/vm_image.vdi"
status=0
(cd "$scratch" && env -i PATH=/usr/bin:/bin HOME="$scratch" \
  ./elsewhere/bin/vmpilot-check --slot-dir . vbox_job.xml >out.txt 2>&1) || status=$?
if [ "$status" -ne 0 ] || ! grep -q '^# remove$' "$scratch/out.txt"; then
  cat "$scratch/out.txt" >&2
  rm -rf "$scratch"
  fail "the unpacked vmpilot-check did not plan the job (exit status $status)"
fi
rm -rf "$scratch"
echo "runs unpacked: $tarball_dir.tar.gz planned a job with its own simulator"

# The Debian package of the same component.
(cd build-release-x86_64 && cpack -G DEB >/dev/null)
deb=$(ls build-release-x86_64/packages/vmpilot-admin-tools_*_amd64.deb)
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/vmpilot-check ./usr/libexec/vmpilot-check/VBoxManage \
  ./usr/libexec/vmpilot-check/sim_vm ./usr/share/man/man1/vmpilot-check.1 \
  ./usr/share/doc/vmpilot-check/vmpilot-check.md ./usr/share/doc/vmpilot-check/vmpilot-check.schema.json; do
  echo "$contents" | grep -q " $path\$" || fail "$deb lacks $path"
done
cp "$deb" out/

(cd out && sha256sum vmpilot-x86_64 vmpilot-i386 "$tarball_dir.tar.gz" "$(basename "$deb")" >SHA256SUMS)
ls -l out
echo "release: done in $(($(date +%s) - started)) s"
