#!/usr/bin/env bash
# Takes the README's tour as a reader would, twice over in one shell: the simulators' block, the
# first example of each row of the command table, the recording block, the MCAP reader's block and
# the block that ends the tour. Each step must end on its own (the viewer, which serves until
# Ctrl+C, gets one after a few seconds), both rounds must end each step alike, and the tour must
# leave nothing behind: no file in the checkout, the shell's HOME as it was, its scratch folder
# gone.
#   run.sh <checkout> <bin dir>
# It runs in a network namespace of its own whose only interface is loopback, so that nothing the
# tour does can leave the machine.
set -u
checkout=$1
bin=$2
if [ -z "${OVIX_TOUR_IN_NAMESPACE:-}" ]; then
  exec unshare --net --map-root-user env OVIX_TOUR_IN_NAMESPACE=1 "$0" "$@"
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
# The blocks: the build, the simulators, the tour's end, the recording and the MCAP reader.
if [ "$blocks" -ne 5 ] || [ "$(wc -l <"$work/examples")" -lt 10 ]; then
  echo "the README's tour has $blocks sh blocks and $(wc -l <"$work/examples") examples" >&2
  exit 1
fi

failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }
untracked_before=$(git -C "$checkout" status --porcelain --untracked-files=all 2>/dev/null)
# Runs step $2 (a file of shell) in the tour's shell, with a limit; the viewer gets its Ctrl+C.
step() {
  local round=$1 file=$2 limit=120 status started=$SECONDS
  grep -q 'ovix viz' "$file" && limit=5
  timeout -s INT "$limit" bash -c "$(cat "$work/state" "$file"; echo; echo 'status=$?; declare -p TOUR HOME home_before_tour pids HAND GLOVE UPGRADE >"$TOUR_STATE" 2>/dev/null; exit $status')" \
    </dev/null >"$work/out" 2>&1
  status=$?
  { echo "== round $round, exit $status, $((SECONDS - started)) s: $(head -n 1 "$file")"
    cat "$work/out"; } >>"$work/log"
  if [ "$status" -eq 124 ] && [ "$limit" -ne 5 ]; then fail "round $round: '$(head -c 200 "$file")' did not end in ${limit}s"; fi
  echo "$status $(head -n 1 "$file")" >>"$work/round$round"
}
for round in 1 2; do
  export TOUR_STATE="$work/state"
  : >"$work/state"
  home_at_start=$HOME
  step "$round" "$work/block2.sh"
  while IFS= read -r example; do
    # The recording runs in the block below, in a namespace of its own.
    [ "$example" != "ovix record teleop" ] || continue
    printf '%s\n' "$example" >"$work/example.sh"
    step "$round" "$work/example.sh"
  done <"$work/examples"
  step "$round" "$work/block4.sh"
  # The MCAP reader fails when the recording block left no recording.
  step "$round" "$work/block5.sh"
  [ "$(tail -n 1 "$work/round$round" | cut -d' ' -f1)" = 0 ] ||
    fail "round $round: the recording could not be read"
  tour=$(sed -n 's/^declare -x TOUR="\(.*\)"$/\1/p' "$work/state")
  step "$round" "$work/block3.sh"
  [ -z "$tour" ] || [ ! -e "$tour" ] || fail "round $round: the tour's scratch folder $tour is left"
  [ "$(sed -n 's/^declare -x HOME="\(.*\)"$/\1/p' "$work/state")" = "$home_at_start" ] ||
    fail "round $round: HOME is not given back"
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
