# Writes every fenced block of Markdown files that a line "<!-- file: <path> -->" introduces to
# <path> below the folder `out` (awk -v out=DIR -f doc_snippets.awk PAGE.md...). Blocks naming
# the same path are joined in their order, across the pages in the order given, so the text may
# explain a file piece by piece and page by page. A marker that no fence follows, or a fence left
# open at the end of its page, is an error naming its page and line. Every fenced block is
# accounted for: one a marker introduces is written (and the install test builds, runs or checks
# each file written, see cmake/InstallPackageTest.cmake); one that "<!-- same as in: <path> -->"
# introduces repeats lines of a written file and must appear in it word for word; any other must
# say it is only an illustration, an example of output or a synopsis, by the info string "text".
# A fence that is none of these is an error naming its page and line, so that no new block goes
# unexercised.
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
# A block that repeats lines of a written file, to show them on their own: checked to appear
# there word for word.
/^<!-- same as in: [^ ]+ -->$/ {
    if (pending != "") fail("the marker for " pending " is not followed by a fence", FILENAME, pendingLine)
    pending = "@same@" $5
    pendingLine = FNR
    next
}
pending ~ /^@same@/ {
    if ($0 !~ /^```/) fail("the marker for " substr(pending, 7) " is not followed by a fence", FILENAME, pendingLine)
    sameCount++
    sameFile[sameCount] = substr(pending, 7)
    samePlace[sameCount] = FILENAME ":" FNR
    sameText[sameCount] = ""
    target = "@same@"
    open = FNR
    pending = ""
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
    if (target != "" && target != "@same@") close(target)
    open = 0
    next
}
open {
    if (target == "@same@") sameText[sameCount] = sameText[sameCount] $0 "\n"
    else if (target != "") print >> target
    next
}
/^```/ {
    if ($0 !~ /^```text[ \t]*$/) {
        fail("the block opened here is neither marked (<!-- file: <path> -->) nor marked as an illustration (```text)", FILENAME, FNR)
    }
    target = ""
    open = FNR
    next
}
END {
    if (failed) exit 1
    endPage()
    if (count == 0) fail("no snippet marked", FILENAME, FNR)
    for (i = 1; i <= sameCount; i++) {
        file = out "/" sameFile[i]
        whole = ""
        while ((getline line < file) > 0) whole = whole line "\n"
        close(file)
        if (index(whole, sameText[i]) == 0) {
            split(samePlace[i], place, ":")
            fail("the block is not in " sameFile[i] " as it is here", place[1], place[2])
        }
    }
    print count " snippet files written to " out
}
