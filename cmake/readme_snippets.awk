# Writes every fenced block of a Markdown file that a line "<!-- file: <path> -->" introduces to
# <path> below the folder `out` (awk -v out=DIR -f readme_snippets.awk README.md). Blocks naming
# the same path are joined in their order, so the text may explain a file piece by piece. A
# marker that no fence follows, or a fence left open, is an error naming its line.
function fail(message) {
    print FILENAME ":" FNR ": " message > "/dev/stderr"
    failed = 1
    exit 1
}
/^<!-- file: [^ ]+ -->$/ {
    if (pending != "") fail("the marker for " pending " is not followed by a fence")
    pending = $3
    if (pending ~ /^\// || pending ~ /\.\./) fail("the snippet path " pending " must be relative")
    next
}
pending != "" {
    if ($0 !~ /^```/) fail("the marker for " pending " is not followed by a fence")
    target = out "/" pending
    if (!(target in written)) {
        folder = target
        sub(/\/[^\/]*$/, "", folder)
        system("mkdir -p '" folder "'")
        printf "" > target
        written[target] = 1
        count++
    }
    open = FNR
    pending = ""
    next
}
open && /^```[ \t]*$/ {
    close(target)
    open = 0
    next
}
open {
    print >> target
}
END {
    if (failed) exit 1
    if (pending != "") fail("the marker for " pending " is not followed by a fence")
    if (open) { FNR = open; fail("the fence opened here is never closed") }
    if (count == 0) fail("no snippet marked")
    print count " snippet files written to " out
}
