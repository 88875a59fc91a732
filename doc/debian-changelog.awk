# Writes CHANGELOG.md as a Debian changelog: each "## VERSION — DATE" section
# becomes an entry of the package, its lines the entry's text.
# awk -v package=NAME -v maintainer='NAME <ADDRESS>' -f debian-changelog.awk CHANGELOG.md
function close_entry(   command, stamp) {
    if (version == "")
        return
    command = "date -u -R -d " date
    command | getline stamp
    close(command)
    printf "\n -- %s  %s\n\n", maintainer, stamp
}
/^## / {
    close_entry()
    version = $2
    date = $NF
    printf "%s (%s) unstable; urgency=medium\n\n", package, version
    next
}
version == "" || /^$/ { next }
/^- / { sub(/^- /, "* ") }
{ print "  " $0 }
END { close_entry() }
