# Shell helpers shared by scripts/* and the test peers: headings, colour only where a
# person reads it, and a progress line for steps that would otherwise be silent for
# minutes. Source it; it defines functions and sets nothing else.
#
# Colour (bold headings) only when standard error is a terminal, TERM is not "dumb" and
# NO_COLOR is unset or empty (https://no-color.org), so CI logs and files stay plain text.

corvane_tty() { [[ -t 2 ]]; }

corvane_colour() {
  corvane_tty && [[ -z ${NO_COLOR:-} && ${TERM:-dumb} != dumb ]]
}

# heading TEXT: "==> TEXT" on standard error, bold where colour is allowed.
heading() {
  if corvane_colour; then
    printf '\033[1m==> %s\033[0m\n' "$*" >&2
  else
    printf '==> %s\n' "$*" >&2
  fi
}

# seconds_since START: whole seconds since START (a value of $SECONDS).
seconds_since() { echo $((SECONDS - $1)); }

# with_progress LABEL LOG STATUS CMD [ARGS...]
#   Runs CMD with standard output and error appended to LOG and reports how it goes on
#   standard error: on a terminal one line rewritten each second, elsewhere one line
#   every CORVANE_PROGRESS_INTERVAL seconds (default 15) so a CI log gets a handful of
#   lines, not hundreds. STATUS is a function name called with LOG that prints a short
#   state ("120 of 311 unpacked"); it may print nothing. Ends with "LABEL: done in N s",
#   or on failure "LABEL: failed after N s" and the last lines of LOG; returns CMD's
#   status.
with_progress() {
  local label=$1 log=$2 status=$3
  shift 3
  local start=$SECONDS interval=${CORVANE_PROGRESS_INTERVAL:-15} tty=0 rc=0 pid last state
  # Rewriting one line needs a terminal that understands "erase to the end of line".
  corvane_tty && [[ ${TERM:-dumb} != dumb ]] && tty=1 && interval=1
  local saved_int saved_term
  saved_int=$(trap -p INT)
  saved_term=$(trap -p TERM)
  "$@" >>"$log" 2>&1 </dev/null &
  pid=$!
  # Without job control a background command ignores Ctrl-C; pass it on ourselves.
  trap "kill -TERM $pid 2>/dev/null; exit 130" INT
  trap "kill -TERM $pid 2>/dev/null; exit 143" TERM
  last=$SECONDS
  while kill -0 "$pid" 2>/dev/null; do
    sleep 1
    kill -0 "$pid" 2>/dev/null || break
    ((SECONDS - last >= interval)) || continue
    last=$SECONDS
    state=$("$status" "$log" 2>/dev/null || true)
    if ((tty)); then
      printf '\r\033[K  %s: %s(%s s)' "$label" "${state:+$state }" "$(seconds_since "$start")" >&2
    else
      printf '  %s: %s(%s s)\n' "$label" "${state:+$state }" "$(seconds_since "$start")" >&2
    fi
  done
  wait "$pid" || rc=$?
  trap - INT TERM
  [[ -n $saved_int ]] && eval "$saved_int"
  [[ -n $saved_term ]] && eval "$saved_term"
  ((tty)) && printf '\r\033[K' >&2
  if ((rc == 0)); then
    printf '  %s: done in %s s\n' "$label" "$(seconds_since "$start")" >&2
  else
    printf '  %s: failed after %s s (status %s); the last lines of %s:\n' \
      "$label" "$(seconds_since "$start")" "$rc" "$log" >&2
    tail -n 30 "$log" >&2
  fi
  return "$rc"
}

# find_bin NAME...: the path of the first NAME found on PATH or in /usr/sbin (where a
# server such as mariadbd sits outside an ordinary user's PATH); fails if none is.
find_bin() {
  local b
  for b in "$@"; do
    if command -v "$b" >/dev/null 2>&1; then
      command -v "$b"
      return 0
    fi
    if [[ -x /usr/sbin/$b ]]; then
      echo "/usr/sbin/$b"
      return 0
    fi
  done
  return 1
}

# no_status LOG: a STATUS for with_progress that only shows the elapsed time.
no_status() { :; }

# show_log FILE LINES: FILE's last LINES lines on standard error under a "---" line,
# after the error lines in it (a server's "[ERROR]", a tool's "ERROR:"), which a tool such
# as mariadb-install-db follows with more lines of advice than are shown. Nothing for an
# empty or missing FILE.
show_log() {
  [[ -s $1 ]] || return 0
  if grep -qE '^ERROR|\[ERROR\]' "$1"; then
    echo "--- the errors in $1" >&2
    grep -E '^ERROR|\[ERROR\]' "$1" | tail -n 10 >&2
  fi
  echo "--- the last lines of $1" >&2
  tail -n "$2" "$1" >&2
}
