#!/bin/sh
# Renders each manual page as man does for a reader, with every warning of
# man and groff switched on; any warning, or a page that renders to
# nothing, fails.
# Usage: render_test.sh MAN PAGE...
man=$1
shift
status=0
for page in "$@"; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 "$man" --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    printf '%s:\n%s\n' "$page" "$warnings"
    status=1
  fi
  if [ -z "$(LC_ALL=C.UTF-8 MANWIDTH=80 "$man" -l "$page" 2>/dev/null)" ]; then
    printf '%s: renders to nothing\n' "$page"
    status=1
  fi
done
exit $status
