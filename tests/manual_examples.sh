#!/usr/bin/env bash
# Runs the examples of the manual pages on the sample data file and compares
# what they print with what the pages show: a literal block of "$ COMMAND"
# lines gives each command's output after it; a ".Dl $ COMMAND" line and a
# shell script block must succeed; the C program of tarvek(3) must print
# what tarvek-look prints for its key; tarvek(3) renders its quoted texts.
#
# manual_examples.sh SOURCE_DIR TARVEK TARVEK_LOOK C_EXAMPLE
# TARVEK_TEST_EMULATOR, where set, runs the programs.
set -u
src=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The programs under the names the pages use.
mkdir "$scratch/bin" "$scratch/work"
for pair in "tarvek=$2" "tarvek-look=$3" "example=$4"; do
    printf '#!/bin/sh\nexec %s "%s" "$@"\n' "${TARVEK_TEST_EMULATOR:-}" "${pair#*=}" \
        > "$scratch/bin/${pair%%=*}"
    chmod +x "$scratch/bin/${pair%%=*}"
done
export PATH="$scratch/bin:$PATH"
cd "$scratch/work" || exit 2
cp "$src/examples/BOOK.DAT" BOOK.DAT
cp BOOK.DAT book.DAT
printf '1\tapple\n2\tquince\n' > wanted.txt
{ tarvek BOOK && tarvek BOOK IDX; } > /dev/null || fail "the sample does not build"

# The examples of a page, one a line: "C command", "O output line", "E" after
# a block's last output; "D command"; "S script line", "T" after a script.
examples() {
    awk '
    function plain(s) {
        gsub(/\\\(dq/, "\"", s); gsub(/\\\(aq/, "\047", s)
        gsub(/\\e/, "\\", s); gsub(/\\&/, "", s)
        return s
    }
    /^\.Sh / { in_examples = ($2 == "EXAMPLES") }
    /^\.Bd -literal/ { block = 1; kind = ""; next }
    /^\.Ed/ {
        if (kind == "session") print "E"
        if (kind == "script") print "T"
        block = 0; next
    }
    block {
        line = plain($0)
        if (kind == "") kind = line ~ /^\$ / ? "session" : line ~ /^(tarvek|\[ )/ ? "script" : "other"
        if (kind == "session") print (line ~ /^\$ / ? "C " substr(line, 3) : "O " line)
        else if (kind == "script") print "S " line
        next
    }
    in_examples && /^\.Dl \$ / { print "D " plain(substr($0, 7)) }
    ' "$1"
}

for page in "$src"/docs/*.in; do
    name=$(basename "$page" .in)
    command=""
    script=""
    : > expected
    run_command() {
        [ -n "$command" ] || return 0
        sh -c "$command" > actual 2> /dev/null
        cmp -s expected actual || fail "$name: \"$command\" printed: $(cat -v actual | head -5)"
        command=""
        : > expected
    }
    while IFS= read -r item; do
        case $item in
        "C "*) run_command; command=${item#C } ;;
        "O "*) printf '%s\n' "${item#O }" >> expected ;;
        E) run_command ;;
        "D "*)
            sh -c "${item#D }" > /dev/null 2>&1 || fail "$name: \"${item#D }\" failed"
            ;;
        "S "*) script+="${item#S }"$'\n' ;;
        T)
            sh -c "$script" > /dev/null 2>&1 || fail "$name: the script failed: $script"
            # A script that builds the index also does where it is missing.
            case $script in
            *"tarvek BOOK "*)
                rm -rf ../fresh && cp -r . ../fresh && rm ../fresh/BOOK.NDX
                (cd ../fresh && sh -c "$script") > /dev/null 2>&1 && [ -e ../fresh/BOOK.NDX ] ||
                    fail "$name: the script fails without an index: $script"
                ;;
            esac
            script=""
            ;;
        esac
    done < <(examples "$page")
done

# The README's first output is what the sample's build prints.
awk '/^The first command prints/ { want = 1; next }
     want && /^```/ { if (inside) exit; inside = 1; next }
     inside' "$src/README.md" > expected
mkdir ../readme && cp "$src/examples/BOOK.DAT" ../readme/BOOK.DAT
(cd ../readme && tarvek BOOK) > actual 2>&1
cmp -s expected actual || fail "README.md: the first output is not what tarvek BOOK prints: $(cat -v actual)"

# The C program of tarvek(3) prints the entries of "apple".
example > actual 2>&1 || fail "tarvek(3): the example program failed: $(cat actual)"
tarvek-look BOOK apple > expected 2>&1
cmp -s expected actual || fail "tarvek(3): the example program printed $(cat actual)"

# Every call of the header has its name in tarvek(3), and every option of
# tarvek-look -h its item in tarvek-look(1).
while read -r call; do
    grep -q "^\.Nm $call\( ,\)\?$" "$src/docs/tarvek.3.in" || fail "tarvek(3) does not name $call"
done < <(sed -n 's/^TARVEK_API [^(]*[ *]\(tarvek_[a-z_]*\)(.*/\1/p' "$src/include/tarvek/tarvek.h")
while read -r option; do
    grep -q "^\.It Fl $option\b" "$src/docs/tarvek-look.1.in" ||
        fail "tarvek-look(1) does not describe -$option"
done < <(tarvek-look -h | sed -n 's/^  -\([a-zA-Z]\).*/\1/p')

# Quoted texts that begin with a word the macros know come out whole.
if command -v mandoc > /dev/null; then
    mandoc -T ascii "$src/docs/tarvek.3.in" | sed 's/.\x08//g' | tr -s ' \n' '  ' |
        grep -q '"BOOK.DAT" and "No such file or directory"' ||
        fail "tarvek(3) does not render \"No such file or directory\""
fi

[ "$failures" -eq 0 ] && echo "every example does what its page says"
exit $((failures > 0))
