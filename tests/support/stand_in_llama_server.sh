#!/bin/sh
# A stand-in for llama-server in tests: copy it into a folder as
# "llama-server". It appends one line per start to llama-server.calls beside
# itself (its arguments and GGML_BACKEND_PATH) and behaves as
# llama-server.conf beside it says (shell assignments, all optional):
#   DEVICES='...'      what --list-devices prints (printf %b), default none
#   LIST_DEVICES=hang  --list-devices never ends
#   MODE=exit          a start exits at once with code 1 (default: keeps
#                      running without serving, as a slow start does)
here=$(dirname "$0")
DEVICES=
LIST_DEVICES=
MODE=run
[ -f "$here/llama-server.conf" ] && . "$here/llama-server.conf"
echo "args: $* | GGML_BACKEND_PATH=${GGML_BACKEND_PATH-unset}" >>"$here/llama-server.calls"
if [ "$1" = "--list-devices" ]; then
  [ "$LIST_DEVICES" = hang ] && exec sleep 1000
  printf '%b' "$DEVICES"
  exit 0
fi
echo "load_backend: stand-in llama-server starting"
if [ "$MODE" = exit ]; then
  echo "stand-in: failed to load model" >&2
  exit 1
fi
exec sleep 1000
