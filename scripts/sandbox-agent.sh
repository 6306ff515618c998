#!/usr/bin/env bash
# Runs an agent build against the sandbox's cloud (mosquitto with TLS and the fake cloud API,
# both native) the way the service manager would, and checks what it reports:
#   scripts/sandbox-agent.sh NATIVE_BUILD_DIR AGENT_COMMAND...
# The agent gets "-c CONFIG", NOTIFY_SOCKET and WATCHDOG_USEC. The run passes when it reports
# READY=1 (its cloud session is ready), pings WATCHDOG=1, and on SIGTERM reports STOPPING=1 and
# exits with status 0. It prints the agent's resident memory once it is idle.
# AGENT_USER=name runs the agent as that user (setpriv, no capabilities, no new privileges) with
# its state in AGENT_STATE_DIR (default: the run folder).
set -euo pipefail
native=$(cd "$1" && pwd)
shift
root=$(cd "$(dirname "$0")/.." && pwd)
run=$(mktemp -d /tmp/hestavo-sandbox-agent.XXXXXX)
chmod 755 "$run"
state=${AGENT_STATE_DIR:-$run/state}
agent_pid=""
# shellcheck source=sandbox-peers.sh
. "$root/scripts/sandbox-peers.sh"
pids=()
cleanup() {
  [ -n "$agent_pid" ] && kill "$agent_pid" 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  stop_sandbox_peers "$run"
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

mkdir -p "$state"
start_sandbox_peers "$native" "$run"
sandbox_agent_conf "$state" "$run/pki/ca.pem" >"$run/agent.conf"
chmod 600 "$run/agent.conf"

# The service manager's end of the notify socket: prints each datagram as one line.
python3 -u - "$run/notify" >"$run/logs/notify.log" <<'PY' &
import os, socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o666)
while True:
    print(s.recv(4096).decode().replace("\n", " "))
PY
pids+=($!)
for _ in $(seq 100); do [ -S "$run/notify" ] && break; sleep 0.1; done

launch=()
if [ -n "${AGENT_USER:-}" ]; then
  chown "$AGENT_USER" "$run/agent.conf"
  chown -R "$AGENT_USER" "$state"
  launch=(setpriv --reuid="$AGENT_USER" --regid="$AGENT_USER" --init-groups --inh-caps=-all
          --bounding-set=-all --no-new-privs)
fi
(cd "$state" && exec env NOTIFY_SOCKET="$run/notify" WATCHDOG_USEC=4000000 \
  "${launch[@]}" "$@" -c "$run/agent.conf") >"$run/logs/agent.log" 2>&1 &
agent_pid=$!

seen() { grep -q "$1" "$run/logs/notify.log"; }
ok=0
for _ in $(seq 1200); do  # at most two minutes (qemu is slow to start)
  if seen READY=1 && seen WATCHDOG=1; then ok=1; break; fi
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 0.1
done
if [ $ok != 1 ]; then
  echo "sandbox-agent: no READY=1 and WATCHDOG=1 from the agent"; cat "$run/logs/agent.log" "$run/logs/notify.log"; exit 1
fi
sleep "${IDLE_SECONDS:-5}"  # idle with its cloud session, for the memory figure
pid=$(pgrep -P "$agent_pid" -n 2>/dev/null || echo "$agent_pid")
[ -d "/proc/$pid" ] || pid=$agent_pid
echo "sandbox-agent: ready; idle RSS $(awk '/VmRSS/ {print $2, $3}' "/proc/$agent_pid/status") (process $(cat /proc/$agent_pid/comm), user $(stat -c %U /proc/$agent_pid))"
grep -E 'Connected to broker|Subscribed|mac addressHash' "$run/logs/agent.log" | head -3 | sed 's/^/    agent | /'
echo "    notify | $(tr '\n' '|' <"$run/logs/notify.log" | head -c 300)"
ls -l "$state" | sed 's/^/    state | /'
kill -TERM "$agent_pid"
status=0
wait "$agent_pid" || status=$?
agent_pid=""
sleep 0.2
if [ $status -ne 0 ] || ! seen STOPPING=1; then
  echo "sandbox-agent: stop failed (status $status)"; tail -20 "$run/logs/agent.log"; exit 1
fi
echo "sandbox-agent: stopped cleanly on SIGTERM"
