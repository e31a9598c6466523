# Times the phases of the test command. Sourced by scripts/test.sh and
# scripts/fuzz.sh: `phase NAME COMMAND...` runs COMMAND and appends a line
# "NAME<TAB>wall seconds<TAB>CPU seconds" to $KESTRO_PHASE_LOG (when set),
# the CPU time being the user and system time of the processes the command
# waited for. The command's exit status is returned unchanged.

# The shell's children's user + system seconds so far.
phase_children_cpu() {
  times | tail -n 1 | awk '{
    total = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); total += p[1] * 60 + p[2] }
    printf "%.3f", total }'
}

phase() {
  local name="$1"; shift
  local wall0 cpu0 status=0
  wall0="$(date +%s.%N)"; cpu0="$(phase_children_cpu)"
  "$@" || status=$?
  if [ -n "${KESTRO_PHASE_LOG:-}" ]; then
    printf '%s\t%s\t%s\n' "$name" \
      "$(awk -v a="$wall0" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')" \
      "$(awk -v a="$cpu0" -v b="$(phase_children_cpu)" 'BEGIN { printf "%.1f", b - a }')" >>"$KESTRO_PHASE_LOG"
  fi
  return $status
}
