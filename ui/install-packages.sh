#!/bin/sh
# Installs the interface's npm packages from the lock file, unless they are current: npm writes
# node_modules/.package-lock.json last on every install, so a copy newer than the lock file and
# package.json stands for node_modules being current. `npm ci` first removes node_modules, which
# every build tree shares and another tree's tests may be using, so it runs only when needed;
# and two trees' first builds (CI's) take turns under the lock, the second then finding the
# packages current.
# Usage: install-packages.sh NPM
set -eu
cd "$(dirname "$0")"
npm=$1
exec 9>.install.lock
flock 9
if [ node_modules/.package-lock.json -nt package-lock.json ] &&
   [ node_modules/.package-lock.json -nt package.json ]; then
  exit 0
fi
"$npm" ci --no-audit --no-fund --loglevel=error
touch node_modules/.package-lock.json
