# Writes every fenced block of Markdown files that a line "<!-- file: <path> -->" introduces to
# <path> below the folder `out` (awk -v out=DIR -f doc_snippets.awk PAGE.md...). Blocks naming
# the same path are joined in their order, across the pages in the order given, so the text may
# explain a file piece by piece and page by page. A marker that no fence follows, or a fence left
# open at the end of its page, is an error naming its page and line.
function fail(message, file, line) {
    print file ":" line ": " message > "/dev/stderr"
    failed = 1
    exit 1
}
# A page ends what it opened: a block never runs on into the next page.
function endPage() {
    if (pending != "") fail("the marker for " pending " is not followed by a fence", page, pendingLine)
    if (open) fail("the fence opened here is never closed", page, open)
}
FNR == 1 {
    if (NR > 1) endPage()
    page = FILENAME
}
/^<!-- file: [^ ]+ -->$/ {
    if (pending != "") fail("the marker for " pending " is not followed by a fence", FILENAME, pendingLine)
    pending = $3
    pendingLine = FNR
    if (pending ~ /^\// || pending ~ /\.\./) fail("the snippet path " pending " must be relative", FILENAME, FNR)
    next
}
pending != "" {
    if ($0 !~ /^```/) fail("the marker for " pending " is not followed by a fence", FILENAME, pendingLine)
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
    endPage()
    if (count == 0) fail("no snippet marked", FILENAME, FNR)
    print count " snippet files written to " out
}
