#!/usr/bin/env bash
# Takes the README's tour as a reader would, pasting it into an interactive shell: once into bash,
# then into zsh (each as it starts without start-up files, so with zsh's history expansion of `!`
# and without its word splitting or interactive comments). A round is the simulators' block, the
# first example of each row of the command table, the recording block, the MCAP reader's block and
# the block that ends the tour. Each step must end on its own (the viewer, which serves until
# Ctrl+C, gets one after a few seconds), both rounds must end each step alike, and the tour must
# leave nothing behind: no simulator running, no file in the checkout, the shell's HOME as it was,
# its scratch folder gone.
#   run.sh <checkout> <bin dir>
# It runs in a network namespace of its own whose only interface is loopback, so that nothing the
# tour does can leave the machine.
set -u
checkout=$1
bin=$2
if [ -z "${OVIX_TOUR_IN_NAMESPACE:-}" ]; then
  # A process namespace of its own too: whatever a failed step leaves running ends with the test.
  # A session of its own as well, without the caller's terminal, as under CI: `timeout` runs each
  # step's shell outside the terminal's foreground group, where an interactive shell that finds
  # a terminal stops at its first look at it (SIGTTIN, SIGTTOU), and the step's SIGINT does not
  # end a stopped shell.
  exec setsid --wait unshare --net --pid --fork --kill-child --map-root-user env OVIX_TOUR_IN_NAMESPACE=1 "$0" "$@"
fi
ip link set lo up
cd "$checkout" || exit 1
readme=README.md
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The shares of the tests that run beside this one are not the tour's: a runtime folder of its own.
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run" PATH="$bin:$PATH" OVIX_TELEMETRY_NO_UPLOAD=1 \
  OVIX_NO_UPDATE_CHECK=1
mkdir -m 700 "$XDG_RUNTIME_DIR"
export TMPDIR="$work"
unset OVIX_CLI_UPDATE_REPO OVIX_UPDATE_REPO
mkdir "$HOME"

# The tour's part of the README, its sh blocks in order and the table's examples.
sed -n '/^## A short tour/,/^## /p' "$readme" >"$work/tour.md"
awk '/^```sh$/ { n++; f = sprintf("'"$work"'/block%d.sh", n); next } /^```$/ { f = ""; next }
     f { print > f }' "$work/tour.md"
grep '^| `' "$work/tour.md" | awk -F' [|] ' '{ print $3 }' |
  sed -n 's/^`\([^`]*\)`.*/\1/p' >"$work/examples"
blocks=$(ls "$work"/block*.sh | wc -l)
# The blocks: the build, the simulators, the recording, the MCAP reader and the tour's end.
if [ "$blocks" -ne 5 ] || [ "$(wc -l <"$work/examples")" -lt 10 ]; then
  echo "the README's tour has $blocks sh blocks and $(wc -l <"$work/examples") examples" >&2
  exit 1
fi

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
untracked_before=$(git -C "$checkout" status --porcelain --untracked-files=all 2>/dev/null)
# What one step hands the next, as the one shell a reader pastes into would keep it: each step's
# shell starts from the state file and writes it anew at its end (the trailer, which also ends the
# shell with the status of the step's last command).
cat >"$work/trailer.sh" <<'EOF'
step_status=$?
for v in TOUR HOME home_before_tour hand_pid glove_pid upgrade_pid HAND GLOVE UPGRADE; do eval "val=\${$v-}"; [ -z "$val" ] || printf "export %s='%s'\n" "$v" "$val"; done >"$TOUR_STATE"
exit $step_status
EOF
state_value() { sed -n "s/^export $1='\(.*\)'\$/\1/p" "$work/state"; }
# Runs step $3 (a file of shell) in shell $2, read from standard input as typed, with a limit; the
# viewer gets its Ctrl+C. zsh keeps the simulators it started running once its step's shell ends
# (NO_HUP), as the reader's one shell keeps them until the tour's end.
step() {
  local round=$1 shell=$2 file=$3 limit=120 status started=$SECONDS
  grep -q 'ovix viz' "$file" && limit=5
  { cat "$work/state" "$file"; echo; cat "$work/trailer.sh"; } >"$work/input"
  cp "$work/state" "$work/state.before"
  case $shell in
    bash) timeout -s INT "$limit" bash --norc --noprofile -i <"$work/input" >"$work/out" 2>&1 ;;
    zsh) timeout -s INT "$limit" zsh -f -i -o NO_HUP <"$work/input" >"$work/out" 2>&1 ;;
  esac
  status=$?
  { echo "== round $round ($shell), exit $status, $((SECONDS - started)) s: $(head -n 1 "$file")"
    cat "$work/out"; } >>"$work/log"
  if [ "$status" -eq 124 ]; then
    [ "$limit" -eq 5 ] || fail "round $round ($shell): '$(head -c 200 "$file")' did not end in ${limit}s"
    # The viewer's shell ended with its Ctrl+C before its trailer: the state stays as it was.
    cp "$work/state.before" "$work/state"
  fi
  echo "$status $(head -n 1 "$file")" >>"$work/round$round"
}
round=0
for shell in bash zsh; do
  round=$((round + 1))
  export TOUR_STATE="$work/state"
  : >"$work/state"
  home_at_start=$HOME
  step "$round" "$shell" "$work/block2.sh"
  simulators="$(state_value hand_pid) $(state_value glove_pid) $(state_value upgrade_pid)"
  [ "$(echo $simulators | wc -w)" -eq 3 ] || fail "round $round ($shell): the simulators' pids are '$simulators'"
  while IFS= read -r example; do
    # The recording runs in the block below, in a namespace of its own.
    [ "$example" != "ovix record teleop" ] || continue
    printf '%s\n' "$example" >"$work/example.sh"
    step "$round" "$shell" "$work/example.sh"
  done <"$work/examples"
  step "$round" "$shell" "$work/block3.sh"
  # The MCAP reader fails when the recording block left no recording.
  step "$round" "$shell" "$work/block4.sh"
  [ "$(tail -n 1 "$work/round$round" | cut -d' ' -f1)" = 0 ] ||
    fail "round $round ($shell): the recording could not be read"
  tour=$(state_value TOUR)
  step "$round" "$shell" "$work/block5.sh"
  [ -z "$tour" ] || [ ! -e "$tour" ] || fail "round $round ($shell): the tour's scratch folder $tour is left"
  [ "$(state_value HOME)" = "$home_at_start" ] || fail "round $round ($shell): HOME is not given back"
  # The simulators end on the tour's kill; one still running after 10 s was not stopped.
  for pid in $simulators; do
    waited=0
    while kill -0 "$pid" 2>/dev/null && [ "$waited" -lt 100 ]; do sleep 0.1; waited=$((waited + 1)); done
    if kill -0 "$pid" 2>/dev/null; then
      fail "round $round ($shell): simulator $pid still runs after the tour's end"
      kill "$pid"
    fi
  done
done
# Without the simulators on PATH the simulators' block gives up after its few seconds, saying why.
mkdir "$work/nosim"
ln -s "$bin/ovix" "$work/nosim/ovix"
started=$SECONDS
PATH="$work/nosim:/usr/bin:/bin" timeout 30 bash "$work/block2.sh" </dev/null >"$work/out" 2>&1
status=$?
if [ "$status" -eq 0 ] || [ "$status" -eq 124 ] || [ $((SECONDS - started)) -gt 15 ] ||
  ! grep -q 'no address in .* after 5 s' "$work/out"; then
  fail "without ovix-sim the simulators' block ended with $status after $((SECONDS - started)) s: $(cat "$work/out")"
fi
[ "$failed" -eq 0 ] || cat "$work/log" >&2
cat "$work/round1"
if ! diff "$work/round1" "$work/round2" >&2; then fail "the second round ended its steps otherwise"; fi
untracked_after=$(git -C "$checkout" status --porcelain --untracked-files=all 2>/dev/null)
[ "$untracked_before" = "$untracked_after" ] || fail "the tour left files in the checkout"
exit $failed
