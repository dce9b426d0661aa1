# Command-line helpers shared by scripts/run and scripts/test; sourced, defines functions only.

# Sets `jobs` from the value of -j N; a value that is not a positive whole number ends the script.
vlt_parse_jobs() {
  if [[ ! "${1:-}" =~ ^[1-9][0-9]*$ ]]; then
    echo "$(basename "$0"): -j takes a positive number of jobs, not '${1:-}'" >&2
    exit 2
  fi
  jobs=$1
}
