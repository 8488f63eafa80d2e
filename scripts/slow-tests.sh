#!/usr/bin/env bash
# Prints the tests that took 8 s or more in the ctest output given on standard
# input (one run or several, e.g. the whole output of scripts/test.sh), the
# longest time of each, longest first: the lines of tests/slow_tests.txt.
#   scripts/test.sh 2>&1 | tee run.log; scripts/slow-tests.sh < run.log
set -euo pipefail
sed -nE 's/.*Test +#[0-9]+: ([^ ]+) \.+ *Passed +([0-9.]+) sec.*/\1 \2/p' |
  awk '{ if ($2 > t[$1]) t[$1] = $2 } END { for (n in t) if (t[n] >= 8) printf "%s %.0f\n", n, t[n] }' |
  sort -k2,2nr -k1,1
