# Sourced by each script first, with the script's arguments: given --help or -h first, the
# script prints the comment at its head (what it does, how it is called, what it reads) and
# exits, before it installs, builds or starts anything.
if [ "${1:-}" = --help ] || [ "${1:-}" = -h ]; then
  awk 'NR == 1 { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$0"
  exit 0
fi
