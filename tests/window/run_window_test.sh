#!/bin/sh
# Runs one window test on a display of its own: xvfb-run picks a free display
# number (-a) and ends its Xvfb when the test ends. With --private-bus first,
# the test also gets a session bus of its own (dbus-run-session). Skips (77)
# where the X tools are not installed.
command -v xvfb-run >/dev/null 2>&1 || { echo "skipped: xvfb-run is not installed"; exit 77; }
bus=""
if [ "$1" = "--private-bus" ]; then
  shift
  command -v dbus-run-session >/dev/null 2>&1 || { echo "skipped: dbus-run-session is not installed"; exit 77; }
  bus="dbus-run-session --"
fi
exec xvfb-run -a -s "-screen 0 1600x1000x24 -nolisten tcp" $bus /usr/bin/python3 "$@"
