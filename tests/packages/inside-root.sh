#!/bin/bash
# Run by fresh-root inside the installed root, in a network and process namespace of its own.
set -euo pipefail
work=/tmp/fp-test
mkdir -p "$work" && cd "$work"
pids=()
stop_all() {
    local i
    for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
        kill -TERM "${pids[i]}" 2>/dev/null || true
        wait "${pids[i]}" 2>/dev/null || true
    done
}
on_exit() {
    local status=$?
    stop_all
    if [ "$status" -ne 0 ]; then
        for log in "$work"/*.log; do
            echo "--- $log" && tail -20 "$log"
        done >&2
    fi
}
trap on_exit EXIT
start() { # name command...
    local name=$1
    shift
    "$@" >"$work/$name.log" 2>&1 &
    pids+=($!)
}
wait_for() { # seconds what command...
    local deadline=$((SECONDS + $1)) what=$2
    shift 2
    until "$@" >/dev/null 2>&1; do
        if ((SECONDS >= deadline)); then
            echo "error: timed out waiting for $what" >&2
            return 1
        fi
        sleep 0.2
    done
}
fail() {
    echo "error: $*" >&2
    exit 1
}

version=$(fernpaste --version)
echo "$version"
[[ $version == "fernpaste "*" (relay http://127.0.0.1:8787)" ]] || fail "fernpaste --version: $version"

# relayd exactly as the unit runs it: its ExecStart after its EnvironmentFile, word-split the
# way systemd splits an unbraced $VARIABLE, as an unprivileged user without new privileges
# (the unit's DynamicUser and NoNewPrivileges).
unit=/lib/systemd/system/fernpaste-relayd.service
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
env_file=$(sed -n 's/^EnvironmentFile=-\{0,1\}//p' "$unit")
[ -n "$exec_start" ] && [ -f "$env_file" ] || fail "no ExecStart or EnvironmentFile in $unit"
echo "relayd: $exec_start with $env_file"
start relayd setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
    /bin/bash -c "set -a && . '$env_file' && set +a && exec $exec_start"
wait_for 10 relayd grep -q "relayd listening on http://127.0.0.1:8787" relayd.log
relayd_pid=${pids[-1]}

start xvfb Xvfb :5 -screen 0 1024x768x24 -nolisten tcp
wait_for 15 "the X server" test -S /tmp/.X11-unix/X5
export DISPLAY=:5
start dbus dbus-daemon --session --nofork --print-address=1 --address="unix:path=$work/bus"
wait_for 10 "the session bus" test -s dbus.log
DBUS_SESSION_BUS_ADDRESS=$(head -1 dbus.log)
export DBUS_SESSION_BUS_ADDRESS
mkdir -m 700 -p "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime QT_QPA_PLATFORM=xcb
start notifications /usr/bin/python3 /tmp/notification_service.py --log "$work/notes.jsonl"
wait_for 10 "the notification server" grep -q ready notifications.log
start trayhost /usr/bin/python3 /tmp/tray_host.py serve --items "$work/items"
wait_for 10 "the tray host" grep -q ready trayhost.log

start fernpaste /usr/bin/fernpaste
code() {
    local menu
    menu=$(/usr/bin/python3 /tmp/tray_host.py menu --item "$(tail -1 "$work/items")") || return 1
    [[ $menu =~ 配对码：([0-9]{6}) ]] || return 1
    echo "${BASH_REMATCH[1]}"
}
wait_for 30 "a pairing code in the tray menu" code
pairing=$(code)
echo "paired: code $pairing"

curl -fsS -o /dev/null -H 'Content-Type: image/png' --data-binary @/tmp/sent.png \
    "http://127.0.0.1:8787/api/room/$pairing/upload"
clipboard_png() { xclip -selection clipboard -t image/png -o >clip.png && [ -s clip.png ]; }
wait_for 30 "the image on the clipboard" clipboard_png
/usr/bin/python3 - <<'PY'
import struct, sys
data = open("clip.png", "rb").read()
if data[:8] != b"\x89PNG\r\n\x1a\n" or data[12:16] != b"IHDR":
    sys.exit("the clipboard holds no PNG")
size = struct.unpack(">II", data[16:24])
if size != (37, 23):
    sys.exit(f"the clipboard's PNG is {size}, not the 37x23 image sent")
print(f"clipboard: image/png, {len(data)} bytes, 37x23")
PY

# The installed icon is found by name, so notifications name it and carry no pixels.
wait_for 10 "the image notification" grep -q '已接收图片并写入剪贴板' notes.jsonl
/usr/bin/python3 - <<'PY'
import json, sys
notes = [json.loads(line) for line in open("notes.jsonl", encoding="utf-8")]
image = [n for n in notes if n["body"].startswith("已接收图片并写入剪贴板 · ")]
if not image or image[0]["app_icon"] != "fernpaste" or "image-data" in image[0]["hints"]:
    sys.exit(f"unexpected notification: {image}")
print(f"notification: {image[0]['body']} (icon {image[0]['app_icon']})")
PY
grep -qx 'Icon=fernpaste' /root/.config/autostart/com.verdalune.fernpaste.desktop ||
    fail "no autostart entry with the icon"
grep -qx 'Exec="/usr/bin/fernpaste"' /root/.config/autostart/com.verdalune.fernpaste.desktop ||
    fail "the autostart entry does not start /usr/bin/fernpaste"
echo "autostart entry written"

# Installed, relayd serves this computer only; the README's step (RELAYD_OPTS, then a restart)
# serves phones on the home network: relayd answers on the LAN address and links phones there.
lan=192.168.77.2
! curl -fs -o /dev/null --max-time 2 "http://$lan:8787/" ||
    fail "relayd answers on $lan by default"
/bin/bash /tmp/lan-step.sh
grep -qx 'RELAYD_OPTS="--lan --port 8787"' "$env_file" ||
    fail "the step left $(grep ^RELAYD_OPTS "$env_file")"
kill -TERM "$relayd_pid" && wait "$relayd_pid" || true
start relayd-lan setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
    /bin/bash -c "set -a && . '$env_file' && set +a && exec $exec_start"
wait_for 10 "relayd on the home network" grep -q "phones on this network open http://$lan:8787/" \
    relayd-lan.log
curl -fsS -o page.html "http://$lan:8787/" || fail "relayd does not answer on $lan"
grep -q '<html' page.html || fail "no page on $lan"
pair_url=$(curl -fsS -X POST "http://$lan:8787/api/session" | /usr/bin/python3 -c \
    'import json, sys; print(json.load(sys.stdin)["pairUrl"])')
[[ $pair_url == "http://$lan:8787/p/"* ]] || fail "phones are linked to $pair_url"
echo "after the README's step: relayd serves phones at http://$lan:8787/p/CODE"
