#!/usr/bin/env bash
# setup-deps-windows.sh [PREFIX]: installs the mingw-w64 toolchain and Wine,
# then cross-builds the libraries the Windows build needs into PREFIX
# (default build-windows/deps) from Debian's own source packages, at the
# versions pinned below. A prefix built from the same pins is kept as it is,
# so a second run costs only the package check.
#
# The source packages come through a private apt state: its deb-src entries
# are made from the machine's own deb entries (same archives, suites and
# components), in a temporary directory that goes away when the script ends;
# the system's apt configuration is never touched.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
prefix=${1:-${KVO_WINDOWS_DEPS:-$top/build-windows/deps}}
# Absolute: the pkg-config files written below name it.
mkdir -p "$prefix" && prefix=$(cd "$prefix" && pwd)
jobs=${KVO_JOBS:-$(( $(nproc) < 6 ? $(nproc) : 6 ))}
triplet=x86_64-w64-mingw32

# Source package pins: name=version, as Debian 12 ships them.
pins=(cjson=1.7.15-1+deb12u4
      pcre2=10.42-1+deb12u2
      sqlite3=3.40.1-2+deb12u2)
# libyara from the suite after the machine's own (the archive no longer
# serves the tarball of Debian 12's yara source package).
pins+=(yara=4.5.2-1)
yara_suite=trixie
pins+=(libuv1=1.44.2-1+deb12u1)
# GoogleTest is built from the sources Debian's googletest package installs
# in /usr/src/googletest, at this version.
gtest_pin=1.12.1-0.2

pkgs=(g++-mingw-w64-x86-64-posix wine wine64 libz-mingw-w64-dev
      cmake dpkg-dev tcl googletest)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
have_gtest=$(dpkg-query -W -f='${Version}' googletest)
if [ "$have_gtest" != "$gtest_pin" ]; then
  # A stable update of the package (a fix, same upstream sources) is built
  # as it is; another upstream version is refused.
  if [ "${have_gtest%-*}" != "${gtest_pin%-*}" ]; then
    echo "googletest $have_gtest installed, $gtest_pin pinned" >&2
    exit 1
  fi
  echo "googletest $have_gtest installed, $gtest_pin pinned: the same upstream version, built" >&2
fi

stamp_text=$(printf '%s\n' "${pins[@]}" "googletest=$gtest_pin" "$(${triplet}-gcc-posix -dumpversion)" \
  "$(sha256sum "$0" | cut -d' ' -f1)")
if [ -f "$prefix/.pins" ] && [ "$(cat "$prefix/.pins")" = "$stamp_text" ]; then
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kvo-windows-deps.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib/pkgconfig"

# deb-src entries from the machine's deb entries, one-line and deb822 forms.
apt_dir=$work/apt
mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/archives/partial"
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$f"
  done
} > "$apt_dir/sources.list.d/derived.list"
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  awk 'BEGIN { RS = ""; ORS = "\n\n" }
       /(^|\n)Types:[^\n]*deb([ \n]|$)/ { sub(/Types:[^\n]*/, "Types: deb-src"); print }' \
    "$f" > "$apt_dir/sources.list.d/derived-$(basename "$f")"
done
# deb-src entries of the next suite (for libyara), made from those of the
# machine's own suite (not its -updates or -security suites), same archives.
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
sed -n "s/^\(deb-src\( \[[^]]*\]\)\? [^ ]\+ \)$codename /\1$yara_suite /p" \
  "$apt_dir/sources.list.d/derived.list" > "$apt_dir/sources.list.d/next.list"
for f in "$apt_dir"/sources.list.d/derived-*.sources; do
  [ -f "$f" ] || continue
  awk -v cur="$codename" -v nxt="$yara_suite" 'BEGIN { RS = "" }
       { n = split($0, l, "\n"); keep = 0; out = ""
         for (i = 1; i <= n; i++) {
           if (l[i] ~ /^Suites:/) {
             m = split(substr(l[i], 8), s, /[ \t]+/)
             for (j = 1; j <= m; j++) if (s[j] == cur) keep = 1
             l[i] = "Suites: " nxt
           }
           out = out l[i] "\n"
         }
         if (keep) printf "%s\n", out }' "$f" > "${f%/*}/next-${f##*/derived-}"
done
apt_opts=(-o Dir::Etc::SourceList=/dev/null
          -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
          -o Dir::State::Lists="$apt_dir/lists"
          -o Dir::Cache::Archives="$apt_dir/archives"
          -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache=""
          -o APT::Sandbox::User=root)
apt-get "${apt_opts[@]}" update -qq
src=$work/src
mkdir -p "$src"
# The archive keeps only a suite's newest revision of a source package, so a
# pin a stable update has replaced cannot be fetched: the newest revision of
# the same upstream version is taken instead (a security or bug fix of the
# same sources), and said; another upstream version is refused.
fetch=()
for pin in "${pins[@]}"; do
  name=${pin%%=*} want=${pin#*=}
  have=$(apt-cache "${apt_opts[@]}" showsrc "$name" 2>/dev/null | sed -n 's/^Version: //p')
  if printf '%s\n' "$have" | grep -qxF "$want"; then
    fetch+=("$pin")
    continue
  fi
  same=$(printf '%s\n' "$have" | awk -v u="${want%-*}-" 'index($0, u) == 1' | sort -V | tail -n 1)
  if [ -z "$same" ]; then
    echo "source package $name $want is not in the archive, nor another revision of ${want%-*} (there: $(echo $have))" >&2
    exit 1
  fi
  echo "source package $name $want is no longer in the archive; building $same, the same upstream version" >&2
  fetch+=("$name=$same")
done
(cd "$src" && apt-get "${apt_opts[@]}" source -qq "${fetch[@]}" >/dev/null)

cross=(-DCMAKE_SYSTEM_NAME=Windows -DCMAKE_C_COMPILER=${triplet}-gcc-posix
       -DCMAKE_CXX_COMPILER=${triplet}-g++-posix -DCMAKE_RC_COMPILER=${triplet}-windres
       -DCMAKE_FIND_ROOT_PATH="/usr/$triplet;$prefix"
       -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
       -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
       -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix")

# cJSON: a shared library (the base library exports its functions).
cmake -S "$src"/cjson-1.7.15 -B "$work/b-cjson" "${cross[@]}" -DENABLE_CJSON_TEST=OFF \
  -DENABLE_CJSON_UTILS=OFF -DBUILD_SHARED_LIBS=ON -DENABLE_CUSTOM_COMPILER_FLAGS=OFF >/dev/null
cmake --build "$work/b-cjson" -j"$jobs" >/dev/null
cmake --install "$work/b-cjson" >/dev/null

# PCRE2, 8-bit code units with JIT, static.
cmake -S "$src"/pcre2-10.42 -B "$work/b-pcre2" "${cross[@]}" -DBUILD_SHARED_LIBS=OFF \
  -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
  -DPCRE2_SUPPORT_JIT=ON -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_BUILD_TESTS=OFF >/dev/null
cmake --build "$work/b-pcre2" -j"$jobs" >/dev/null
cmake --install "$work/b-pcre2" >/dev/null

# SQLite: its configure cannot cross-compile, so the amalgamation is made
# with the native tools and then compiled with mingw.
sq=$(echo "$src"/sqlite3-3.40.1)
mkdir -p "$work/b-sqlite"
(cd "$work/b-sqlite" && "$sq/configure" --disable-tcl >/dev/null && make -j"$jobs" sqlite3.c >/dev/null)
${triplet}-gcc-posix -O2 -DSQLITE_THREADSAFE=1 -DSQLITE_ENABLE_FTS5 -c "$work/b-sqlite/sqlite3.c" \
  -o "$work/b-sqlite/sqlite3.o"
${triplet}-ar rcs "$prefix/lib/libsqlite3.a" "$work/b-sqlite/sqlite3.o"
cp "$work/b-sqlite/sqlite3.h" "$work/b-sqlite/sqlite3ext.h" "$prefix/include/"
cat > "$prefix/lib/pkgconfig/sqlite3.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: SQLite
Description: SQL database engine (amalgamation, static)
Version: 3.40.1
Libs: -L\${libdir} -lsqlite3
Cflags: -I\${includedir}
EOF

# GoogleTest and GoogleMock, static.
cmake -S /usr/src/googletest -B "$work/b-gtest" "${cross[@]}" -DBUILD_SHARED_LIBS=OFF \
  -Dgtest_disable_pthreads=OFF >/dev/null
cmake --build "$work/b-gtest" -j"$jobs" >/dev/null
cmake --install "$work/b-gtest" >/dev/null

# libyara, static, compiled from its file list as its build files give it:
# the source package ships the generated grammar and lexer sources but no
# configure script. Only the built-in modules (no hash, magic, cuckoo,
# dotnet, macho or dex: the engine's rules import none, so no crypto is
# needed) and no process scanning of its own (the engine reads the memory).
build_yara() {
  local y b f
  y=$(echo "$src"/yara-4.5.2) b=$work/b-yara
  mkdir -p "$b" "$prefix/include/yara"
  for f in "$y"/libyara/*.c "$y"/libyara/tlshc/*.c "$y"/libyara/proc/none.c \
           "$y"/libyara/modules/{tests/tests,elf/elf,math/math,time/time,pe/pe,pe/pe_utils,console/console,string/string}.c; do
    printf '%s\n' "$f"
  done | xargs -P "$jobs" -I{} sh -c 'o=$1/$(echo "$2" | tr / _).o
    exec '"${triplet}"'-gcc-posix -O2 -DNDEBUG -std=gnu99 -D_GNU_SOURCE -DUSE_NO_PROC -DHAVE_SCAN_PROC_IMPL=0 \
      -DBUCKETS_128=1 -DCHECKSUM_1B=1 -DHAVE_STDBOOL_H=1 -DHAVE__MKGMTIME=1 \
      -I"$3"/libyara/include -I"$3"/libyara -c "$2" -o "$o"' sh "$b" {} "$y"
  rm -f "$prefix/lib/libyara.a"
  ${triplet}-ar rcs "$prefix/lib/libyara.a" "$b"/*.o
  cp "$y"/libyara/include/yara.h "$prefix/include/"
  cp "$y"/libyara/include/yara/*.h "$prefix/include/yara/"
  cat > "$prefix/lib/pkgconfig/yara.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: yara
Description: YARA pattern matching (static, built-in modules only)
Version: 4.5.2
Libs: -L\${libdir} -lyara
Cflags: -I\${includedir}
EOF
}
build_yara

# libuv: a DLL (libuv.dll, copied into bin/ by the build), because the
# event-loop library and the IPC library work on one loop and must share one
# copy of libuv's code and state. Only the DLL target is built.
build_libuv() {
  local s=$src/libuv1-1.44.2 b=$work/b-libuv
  cmake -S "$s" -B "$b" "${cross[@]}" -DLIBUV_BUILD_TESTS=OFF -DLIBUV_BUILD_BENCH=OFF >/dev/null
  cmake --build "$b" -j"$jobs" --target uv >/dev/null
  mkdir -p "$prefix/bin" "$prefix/include/uv"
  cp "$b/libuv.dll" "$prefix/bin/"
  cp "$b/libuv.dll.a" "$prefix/lib/"
  cp "$s/include/uv.h" "$prefix/include/"
  cp "$s"/include/uv/*.h "$prefix/include/uv/"
  cat > "$prefix/lib/pkgconfig/libuv.pc" <<EOF
prefix=$prefix
libdir=\${prefix}/lib
includedir=\${prefix}/include
Name: libuv
Description: asynchronous I/O library (DLL)
Version: 1.44.2
Libs: -L\${libdir} -luv
Cflags: -I\${includedir}
EOF
}
build_libuv

printf '%s\n' "$stamp_text" > "$prefix/.pins"
echo "windows dependencies built in $prefix"
