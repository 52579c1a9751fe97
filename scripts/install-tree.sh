#!/usr/bin/env bash
# install-tree.sh BUILD TREE: installs the build into TREE (cmake --install)
# and keeps the settings an operator changed there. A copy of each settings
# file as shipped is kept in TREE/config/.shipped/; at the next install a
# file that still equals it takes the new default, and a file that differs
# (an edit, or a tree installed before the copies were kept) stays as it is,
# with the new default put beside it as NAME.default. Each case is printed.
set -euo pipefail
build=$1
tree=$2
config="$tree/config"
shipped="$config/.shipped"
saved=$(mktemp -d)
trap 'rm -rf "$saved"' EXIT

first=1
if [ -d "$config" ]; then
  first=0
  for f in "$config"/*.ini; do
    if [ -f "$f" ]; then cp -p "$f" "$saved/"; fi
  done
fi
cmake --install "$build" --prefix "$tree" >/dev/null
mkdir -p "$shipped"
chmod 0700 "$shipped"
for new in "$config"/*.ini; do
  name=${new##*/}
  old="$saved/$name"
  # The shipped text, recorded before an edit is put back over it.
  cp "$new" "$shipped/$name.next"
  if [ -f "$old" ] && ! cmp -s "$old" "$new"; then
    if [ -f "$shipped/$name" ] && cmp -s "$old" "$shipped/$name"; then
      echo "install-tree: config/$name: not changed by you, now the new default"
      rm -f "$config/$name.default"
    else
      cp "$new" "$config/$name.default"
      cp -p "$old" "$new"
      echo "install-tree: config/$name: kept as you changed it; the shipped default is config/$name.default"
    fi
  fi
  mv "$shipped/$name.next" "$shipped/$name"
done
if [ "$first" = 1 ]; then
  echo "install-tree: installed the default settings into $config"
fi
