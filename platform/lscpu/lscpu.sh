#!/bin/sh
# Test-only stand-in for lscpu (bin/platform/testing, which tests put on PATH and the
# run command does not): the lines of the processor summary that the daemon reads, with
# the model name of the simulated device's value "cpu-model-name" (one "Model name" line
# per line of the value). State and fault injection: see lib/standin.sh.
STANDIN_TOOL=lscpu
. "$(dirname "$0")/../lib/standin.sh"
standin_begin "$@"

[ $# -eq 0 ] || standin_usage_error "usage: lscpu"
model=$(standin_value cpu-model-name)
printf 'Architecture:             aarch64\n'
printf '  CPU op-mode(s):         32-bit, 64-bit\n'
printf '  Byte Order:             Little Endian\n'
printf 'CPU(s):                   4\n'
printf '  On-line CPU(s) list:    0-3\n'
printf 'Vendor ID:                ARM\n'
printf '%s\n' "$model" | while IFS= read -r line; do
  printf '  Model name:             %s\n' "$line"
done
printf '    Thread(s) per core:   1\n'
printf '    Core(s) per cluster:  4\n'
