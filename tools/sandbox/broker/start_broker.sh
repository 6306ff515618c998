#!/usr/bin/env bash
# Starts a mosquitto broker with TLS on 127.0.0.1 for the sandbox.
#   start_broker.sh DIR PORT CAFILE CERT KEY [USER:PASSWORD ...]
#   start_broker.sh --stop DIR
# DIR receives mosquitto.conf, the password file (0600), broker.log and broker.pid. Each
# USER:PASSWORD pair becomes an account; anonymous clients are refused. The broker runs in the
# background as the invoking user; the script returns once its port accepts connections and
# prints the broker's process id.
set -euo pipefail

if [ "${1:-}" = "--stop" ]; then
  dir=${2:?usage: start_broker.sh --stop DIR}
  [ -f "$dir/broker.pid" ] && kill "$(cat "$dir/broker.pid")" 2>/dev/null || true
  rm -f "$dir/broker.pid"
  exit 0
fi

if [ $# -lt 5 ]; then
  echo "usage: start_broker.sh DIR PORT CAFILE CERT KEY [USER:PASSWORD ...]" >&2
  exit 2
fi
dir=$1 port=$2 cafile=$3 cert=$4 key=$5
shift 5
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

: >"$dir/passwords"
chmod 600 "$dir/passwords"
for account in "$@"; do
  mosquitto_passwd -b "$dir/passwords" "${account%%:*}" "${account#*:}"
done

cat >"$dir/mosquitto.conf" <<CONF
per_listener_settings false
user $(id -un)
persistence false
allow_anonymous false
password_file $dir/passwords
log_dest file $dir/broker.log
listener $port 127.0.0.1
cafile $cafile
certfile $cert
keyfile $key
require_certificate false
CONF

/usr/sbin/mosquitto -c "$dir/mosquitto.conf" >>"$dir/broker.log" 2>&1 &
pid=$!
echo "$pid" >"$dir/broker.pid"
for _ in $(seq 100); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "$pid"
    exit 0
  fi
  if ! kill -0 "$pid" 2>/dev/null; then break; fi
  sleep 0.1
done
echo "mosquitto did not come up on 127.0.0.1:$port; see $dir/broker.log" >&2
kill "$pid" 2>/dev/null || true
exit 1
