#!/usr/bin/env bash
# Installs the package in a Debian 12 container that boots a real systemd as its PID 1 and runs
# the service there against the sandbox's cloud (broker and fake cloud API run on this host;
# the container shares the host's network, so loopback reaches them):
#   scripts/systemd-trial.sh DEB NATIVE_BUILD_DIR [TREE]
# TREE (default build/systemd-trial/tree) is made once with debootstrap from the Debian mirror
# that apt is configured with; the container boots it with a throw-away overlay, so the tree
# stays clean and the run can be repeated. Needs root, systemd-nspawn and debootstrap
# (scripts/install-deps.sh trial).
# Checks, in order: the package installs (user, group, configuration's owner and mode, unit
# enabled but not started); `systemctl start` returns with the unit active and the agent's status
# "cloud session ready", running as hestavo; the watchdog is pinged; `systemctl kill -s SEGV`
# restarts it (NRestarts=1, active again with a new main process); an agent frozen with SIGSTOP
# stops pinging and the watchdog has it killed and restarted (NRestarts=2, "Watchdog timeout" in
# the journal); `systemctl stop` leaves it inactive with a clean exit; purging removes the
# package's files and leaves no unit.
set -euo pipefail
deb=$(realpath "$1")
native=$(cd "$2" && pwd)
root=$(cd "$(dirname "$0")/.." && pwd)
tree=${3:-$root/build/systemd-trial/tree}
unit=hestavo-device-tarlo.service
[ "$(id -u)" -eq 0 ] || { echo "systemd-trial: needs root"; exit 1; }
for tool in systemd-nspawn debootstrap nsenter; do
  command -v "$tool" >/dev/null || { echo "systemd-trial: $tool is missing (scripts/install-deps.sh trial)"; exit 1; }
done

# The tree: minimal Debian 12 with systemd and the package's run-time dependencies.
if [ ! -x "$tree/usr/lib/systemd/systemd" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
             2>/dev/null | grep -v '^[[:space:]]*#' | grep -oE 'https?://[^ ]+/debian/?( |$)' | head -1 | tr -d ' ' || true)
  [ -n "$mirror" ] || { echo "systemd-trial: no Debian mirror in apt's sources"; exit 1; }
  deps=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/ //g' | grep . | paste -sd,)
  echo "systemd-trial: making the Debian 12 tree in $tree from $mirror"
  rm -rf "$tree"
  mkdir -p "$(dirname "$tree")"
  debootstrap --variant=minbase --include="systemd,systemd-sysv,dbus,$deps" bookworm "$tree" \
    "$mirror" >"$(dirname "$tree")/debootstrap.log" 2>&1 ||
    { tail -20 "$(dirname "$tree")/debootstrap.log"; exit 1; }
  echo hestavo-trial >"$tree/etc/hostname"
fi

run=$(mktemp -d /tmp/hestavo-systemd-trial.XXXXXX)
chmod 755 "$run"
nspawn_pid=""
# shellcheck source=sandbox-peers.sh
. "$root/scripts/sandbox-peers.sh"
cleanup() {
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid"  # the container's systemd shuts down cleanly
    for _ in $(seq 60); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.5; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
  fi
  stop_sandbox_peers "$run"
  wait 2>/dev/null || true
  rm -rf "$run"
}
trap cleanup EXIT

start_sandbox_peers "$native" "$run"
mkdir -p "$run/stage"
cp "$deb" "$run/stage/package.deb"
cp "$run/pki/ca.pem" "$run/stage/broker-ca.pem"
sandbox_agent_conf /var/lib/hestavo /etc/hestavo/broker-ca.pem >"$run/stage/device_tarlo.conf"

systemd-nspawn -D "$tree" --volatile=overlay --bind-ro="$run/stage:/trial" --keep-unit \
  --register=no --console=read-only -b >"$run/logs/boot.log" 2>&1 &
nspawn_pid=$!
# The container's init is the child of systemd-nspawn that runs systemd (nspawn forks short-lived
# helpers while it sets the container up).
leader=""
for _ in $(seq 300); do
  for p in $(pgrep -P "$nspawn_pid" 2>/dev/null || true); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && leader=$p
  done
  [ -n "$leader" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.1
done
[ -n "$leader" ] || { echo "systemd-trial: the container did not start"; cat "$run/logs/boot.log"; exit 1; }
ct() { nsenter -t "$leader" -a "$@"; }
state=""
for _ in $(seq 120); do
  state=$(ct systemctl is-system-running 2>/dev/null || true)
  case "$state" in running|degraded) break ;; esac
  sleep 0.5
done
case "$state" in running|degraded) ;; *)
  echo "systemd-trial: the container's systemd did not come up ($state)"; cat "$run/logs/boot.log"; exit 1 ;;
esac
echo "systemd-trial: container up, PID 1 is $(ct cat /proc/1/comm), system $state"

fail() { echo "systemd-trial: FAIL: $*"; ct journalctl -u "$unit" --no-pager | tail -30; exit 1; }
show() { ct systemctl show -P "$1" "$unit"; }
check() {  # check WHAT EXPECTED ACTUAL
  printf '    %-34s %s\n' "$1" "$3"
  [ "$3" = "$2" ] || fail "$1 is '$3', expected '$2'"
}
# wait_for WHAT COMMAND...: up to WAIT_S seconds (default 90) for COMMAND to succeed.
wait_for() {
  local what=$1; shift
  for _ in $(seq $((2 * ${WAIT_S:-90}))); do "$@" && return 0; sleep 0.5; done
  fail "$what"
}

echo "== install"
ct dpkg -i /trial/package.deb >"$run/logs/dpkg.log" 2>&1 || { cat "$run/logs/dpkg.log"; fail "dpkg -i"; }
check "user hestavo" "hestavo:/var/lib/hestavo:/usr/sbin/nologin" \
  "$(ct getent passwd hestavo | cut -d: -f1,6,7)"
check "configuration owner and mode" "root:hestavo 640" \
  "$(ct stat -c '%U:%G %a' /etc/hestavo/device_tarlo.conf)"
check "conffile" "/etc/hestavo/device_tarlo.conf" \
  "$(ct cat /var/lib/dpkg/info/hestavo-device-tarlo.conffiles)"
check "unit enabled" "enabled" "$(ct systemctl is-enabled "$unit" || true)"
check "unit not started" "inactive" "$(ct systemctl is-active "$unit" || true)"

echo "== fill the configuration, start"
ct sh -c 'cat /trial/device_tarlo.conf >/etc/hestavo/device_tarlo.conf &&
          install -m 0644 /trial/broker-ca.pem /etc/hestavo/broker-ca.pem'
ct timeout 120 systemctl start "$unit" || fail "systemctl start"
check "ActiveState" "active" "$(show ActiveState)"
check "StatusText" "cloud session ready" "$(show StatusText)"
pid1=$(show MainPID)
check "main process user" "hestavo" "$(ct stat -c %U "/proc/$pid1")"
check "state folder" "hestavo 700" "$(ct stat -c '%U %a' /var/lib/hestavo)"
echo "    WatchdogUSec                       $(show WatchdogUSec)"
echo "    $(ct systemd-analyze security --no-pager "$unit" | grep 'Overall exposure level')"

echo "== watchdog"
# Two pings after the start, so the agent's own period shows (half the watchdog interval).
for n in 1 2; do
  ping0=$(show WatchdogTimestampMonotonic)
  pinged() { [ "$(show WatchdogTimestampMonotonic)" != "$ping0" ]; }
  wait_for "no watchdog ping" pinged
  echo "    ping $n: WatchdogTimestamp $(show WatchdogTimestamp)"
done

echo "== systemctl kill -s SEGV"
ct systemctl kill -s SEGV "$unit"
restarted() { [ "$(show NRestarts)" = 1 ] && [ "$(show ActiveState)" = active ] &&
              [ "$(show StatusText)" = "cloud session ready" ]; }
wait_for "no restart after SIGSEGV" restarted
check "NRestarts" "1" "$(show NRestarts)"
check "ActiveState" "active" "$(show ActiveState)"
pid2=$(show MainPID)
[ "$pid2" != "$pid1" ] || fail "the main process did not change"
echo "    main process $pid1 -> $pid2"
ct journalctl -u "$unit" --no-pager -o cat | grep -E 'SEGV|Scheduled restart|Started' | sed 's/^/    journal | /'

echo "== watchdog timeout: the agent frozen with SIGSTOP"
# A frozen agent pings no more: after WatchdogSec systemd aborts it (SIGABRT, whose default action
# ends even a stopped process) and restarts it.
frozen=$(date +%s)
ct systemctl kill -s STOP "$unit"
watchdog_restarted() { [ "$(show NRestarts)" = 2 ] && [ "$(show ActiveState)" = active ] &&
                       [ "$(show StatusText)" = "cloud session ready" ]; }
WAIT_S=240 wait_for "no restart after the watchdog time-out" watchdog_restarted
check "NRestarts" "2" "$(show NRestarts)"
pid3=$(show MainPID)
[ "$pid3" != "$pid2" ] || fail "the main process did not change"
echo "    main process $pid2 -> $pid3, $(($(date +%s) - frozen)) s after the freeze"
ct journalctl -u "$unit" --no-pager -o cat | grep -q 'Watchdog timeout' || fail "no watchdog time-out in the journal"
ct journalctl -u "$unit" --no-pager -o cat | grep -E 'Watchdog timeout|Killing process|Scheduled restart' |
  tail -4 | sed 's/^/    journal | /'

echo "== systemctl stop"
ct timeout 60 systemctl stop "$unit" || fail "systemctl stop"
check "ActiveState" "inactive" "$(show ActiveState)"
check "Result" "success" "$(show Result)"
check "ExecMainStatus" "0" "$(show ExecMainStatus)"

echo "== purge"
ct dpkg --purge hestavo-device-tarlo >>"$run/logs/dpkg.log" 2>&1 || { cat "$run/logs/dpkg.log"; fail "purge"; }
left=$(ct sh -c 'ls -d /etc/hestavo/device_tarlo.conf /usr/lib/hestavo /var/lib/hestavo /lib/systemd/system/'"$unit"' \
                   /etc/systemd/system/multi-user.target.wants/'"$unit"' 2>/dev/null' || true)
check "package files left" "" "$left"
echo "systemd-trial: passed"
