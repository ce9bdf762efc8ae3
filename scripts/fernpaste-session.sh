# Sourced by scripts/run and scripts/demo: builds the program and relayd, and starts them on a
# desktop (the caller's, or a private Xvfb with openbox, a session bus and a small tray host).
# Every child is waited on at exit; nothing is killed by name.

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$repo/build"
work=$(mktemp -d "${TMPDIR:-/tmp}/fernpaste-run.XXXXXX")
children=()
tray_host=(/usr/bin/python3 "$repo/tests/e2e/tray_host.py")

fp_cleanup() {
    local i
    for ((i = ${#children[@]} - 1; i >= 0; i--)); do
        kill -TERM "${children[i]}" 2>/dev/null || true
        wait "${children[i]}" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap fp_cleanup EXIT
trap 'exit 130' INT TERM

fp_start() { # name command...: starts a child with its output in $work/name.log
    local name=$1
    shift
    "$@" >"$work/$name.log" 2>&1 &
    children+=($!)
}

fp_wait_for() { # seconds what command...: retries the command until it succeeds
    local seconds=$1 what=$2
    shift 2
    local deadline=$((SECONDS + seconds))
    until "$@" >/dev/null 2>&1; do
        if ((SECONDS >= deadline)); then
            echo "error: timed out waiting for $what" >&2
            return 1
        fi
        sleep 0.2
    done
}

fp_build() {
    "$repo/scripts/install-deps"
    cmake -S "$repo" -B "$build" -G Ninja >/dev/null
    cmake --build "$build" --target fernpaste relayd -j "$(nproc)"
    origin=$(sed -n 's/^FERNPASTE_RELAY_ORIGIN:[A-Z]*=//p' "$build/CMakeCache.txt")
}

fp_private_desktop() { # a private X display, window manager and session bus
    local n=90
    while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
    fp_start xvfb Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp
    export DISPLAY=":$n"
    fp_wait_for 15 "the X server" xdpyinfo
    fp_start dbus dbus-daemon --session --nofork --print-address=1 --address="unix:path=$work/bus"
    fp_wait_for 10 "the session bus" test -s "$work/dbus.log"
    DBUS_SESSION_BUS_ADDRESS=$(head -1 "$work/dbus.log")
    export DBUS_SESSION_BUS_ADDRESS
    mkdir -m 700 "$work/runtime"
    export XDG_RUNTIME_DIR="$work/runtime" QT_QPA_PLATFORM=xcb
    fp_start openbox openbox --sm-disable
    fp_start trayhost "${tray_host[@]}" serve --items "$work/items"
    fp_wait_for 10 "the tray host" grep -q ready "$work/trayhost.log"
}

fp_start_relayd() { # on the built-in origin when that is loopback http; extra relayd options follow
    case "$origin" in
    http://127.0.0.1:* | http://localhost:* | http://127.0.0.1 | http://localhost) ;;
    *) return 0 ;;
    esac
    local hostport=${origin#http://}
    local host=${hostport%%:*} port=80
    [ "$hostport" != "$host" ] && port=${hostport##*:}
    if (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null; then
        echo "error: $host:$port is in use; stop whatever listens there first" >&2
        exit 1
    fi
    fp_start relayd "$build/relayd/relayd" --host "$host" --port "$port" --archive-delay 3 "$@"
    fp_wait_for 10 "relayd" grep -q "relayd listening" "$work/relayd.log"
}

fp_start_app() {
    # Scratch configuration: a run from the build tree leaves no autostart entry behind.
    export XDG_CONFIG_HOME="$work/config"
    fp_start fernpaste "$build/app/fernpaste"
    app_pid=${children[-1]}
}

fp_menu() { "${tray_host[@]}" menu --item "$(tail -1 "$work/items")"; }

fp_code() { # prints the pairing code shown in the status menu
    local menu
    menu=$(fp_menu 2>/dev/null) || return 1
    # Parsed from the whole text: a reader that stops early would break the pipe.
    [[ $menu =~ 配对码：([0-9]{6}) ]] || return 1
    echo "${BASH_REMATCH[1]}"
}

fp_status() { # prints the status row of the status menu
    local menu
    menu=$(fp_menu 2>/dev/null) || return 1
    sed -n '2s/.*"label": "\([^"]*\)".*/\1/p' <<<"$menu"
}
