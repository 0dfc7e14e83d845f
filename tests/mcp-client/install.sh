#!/bin/sh
# Installs the test client's npm packages from the lock file into DIR (in the build tree, with
# the npm cache there too), and copies the test beside them. Nothing reaches the web interface.
# Usage: install.sh DIR NPM
set -eu
source_dir=$(cd "$(dirname "$0")" && pwd)
dir=$1
npm=$2
mkdir -p "$dir"
cp "$source_dir/client.test.mjs" "$dir/"
if [ -f "$dir/node_modules/.package-lock.json" ] && cmp -s "$source_dir/package-lock.json" "$dir/package-lock.json"; then
  exit 0
fi
cp "$source_dir/package.json" "$source_dir/package-lock.json" "$dir/"
cd "$dir"
exec "$npm" ci --ignore-scripts --no-audit --no-fund --loglevel=error --cache "$dir/npm-cache"
