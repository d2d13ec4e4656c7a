# Sourced by the scripts: a Wine prefix for the Windows unit tests, made once from scratch and
# kept under build/wine/, with a wineserver kept alive so each process start is cheap.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export KESTRUN_WINE_TEMPLATE="$root/build/wine/template"
if [ ! -f "$KESTRUN_WINE_TEMPLATE/.kestrun-ready" ]; then
  rm -rf "$KESTRUN_WINE_TEMPLATE"
  mkdir -p "$(dirname "$KESTRUN_WINE_TEMPLATE")"
  WINEPREFIX="$KESTRUN_WINE_TEMPLATE" wineboot -i </dev/null >/dev/null 2>&1 || true
  WINEPREFIX="$KESTRUN_WINE_TEMPLATE" wineserver -w </dev/null >/dev/null 2>&1
  touch "$KESTRUN_WINE_TEMPLATE/.kestrun-ready"
fi
export WINEPREFIX="$root/build/wine/unit"
if [ ! -d "$WINEPREFIX" ]; then
  cp -a "$KESTRUN_WINE_TEMPLATE" "$WINEPREFIX"
fi
# The server and the prefix's services outlive this shell: keep them off its output, or whoever
# reads that output would wait for them.
wineserver -p </dev/null >/dev/null 2>&1
wine cmd /c exit </dev/null >/dev/null 2>&1 || true
