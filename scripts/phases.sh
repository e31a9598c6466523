# Times the phases of the test command. Sourced by scripts/test.sh and
# scripts/fuzz.sh: `phase NAME COMMAND...` runs COMMAND and appends a line
# "NAME<TAB>wall seconds<TAB>CPU seconds" to $KESTRO_PHASE_LOG (when set),
# the CPU time being the user and system time of the processes the command
# waited for. The command's exit status is returned unchanged.

# The shell's children's user + system seconds so far, into PHASE_CPU.
# `times` must run in this shell itself: in a command substitution it would
# count the subshell's children instead.
phase_children_cpu() {
  local file
  file="$(mktemp)"
  times >"$file"
  PHASE_CPU="$(tail -n 1 "$file" | awk '{
    total = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); total += p[1] * 60 + p[2] }
    printf "%.3f", total }')"
  rm -f "$file"
}

phase() {
  # Named apart from the commands' own variables: bash scopes locals
  # dynamically, so a command that sets `name` would rename the phase.
  local phase_name="$1"; shift
  local wall0 cpu0 status=0
  wall0="$(date +%s.%N)"; phase_children_cpu; cpu0="$PHASE_CPU"
  "$@" || status=$?
  if [ -n "${KESTRO_PHASE_LOG:-}" ]; then
    phase_children_cpu
    printf '%s\t%s\t%s\n' "$phase_name" \
      "$(awk -v a="$wall0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')" \
      "$(awk -v a="$cpu0" -v b="$PHASE_CPU" 'BEGIN { printf "%.1f", b - a }')" >>"$KESTRO_PHASE_LOG"
  fi
  return $status
}
