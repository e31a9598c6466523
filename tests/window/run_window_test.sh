#!/bin/sh
# Runs one window test on a display of its own: xvfb-run picks a free display
# number (-a) and ends its Xvfb when the test ends. Skips (77) where the
# X tools are not installed.
command -v xvfb-run >/dev/null 2>&1 || { echo "skipped: xvfb-run is not installed"; exit 77; }
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" /usr/bin/python3 "$@"
