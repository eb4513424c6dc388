#!/bin/sh
# append_bundle_resources.sh <library> <zip>
# Appends the zip to the library unless the library already ends with it, then checks that it
# does. Every failure exits non-zero with a message naming both files, so that the build fails.
set -u
library=$1
zip=$2
fail() {
  echo "connector_add_bundle: cannot append the bundle resources $zip to $library: $1" >&2
  exit 1
}
[ -f "$library" ] || fail "the library does not exist"
[ -f "$zip" ] || fail "the zip does not exist"
size=$(wc -c < "$zip") || fail "the zip cannot be read"
if tail -c "$size" "$library" | cmp -s - "$zip"; then
  exit 0
fi
cat "$zip" >> "$library" || fail "writing the library failed"
tail -c "$size" "$library" | cmp -s - "$zip" || fail "the library does not end with the zip"
