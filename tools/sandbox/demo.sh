#!/usr/bin/env bash
# The demo: a throw-away sandbox of peers on loopback and the agent running against it.
#   tools/sandbox/demo.sh BUILD_DIR
# DEMO_SECONDS sets how long each agent run lasts (default 12).
set -euo pipefail
build=$(cd "${1:-build/debug}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
run="$build/demo"
seconds=${DEMO_SECONDS:-12}
pids=()

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; echo "port $1 never opened" >&2; return 1; }

rm -rf "$run"
mkdir -p "$run/bin" "$run/pki" "$run/logs"
say "Making the sandbox's certificates and the provider's key pair in $run/pki"
"$here/pki.sh" "$run/pki" "broker.sandbox.local" "Sandbox Broker"

cloud_port=$(free_port)
broker_port=$(free_port)
broker_user=device-demo
broker_pass=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')

say "Starting the MQTT broker (mosquitto, TLS) on 127.0.0.1:$broker_port"
cat >"$run/mosquitto.conf" <<CONF
per_listener_settings true
user root
listener $broker_port 127.0.0.1
cafile $run/pki/ca.pem
certfile $run/pki/broker.pem
keyfile $run/pki/broker.key
allow_anonymous false
password_file $run/passwords
CONF
touch "$run/passwords" && chmod 600 "$run/passwords"
mosquitto_passwd -b "$run/passwords" "$broker_user" "$broker_pass"
mosquitto_passwd -b "$run/passwords" console console-pass
/usr/sbin/mosquitto -c "$run/mosquitto.conf" >"$run/logs/broker.log" 2>&1 &
pids+=($!)
wait_port "$broker_port"

say "Starting the fake cloud API (HTTPS) on 127.0.0.1:$cloud_port"
"$build/tools/sandbox/cloud/fake_cloud" --cert "$run/pki/cloud.pem" --key "$run/pki/cloud.key" \
  --port "$cloud_port" --provider-pubkey "$run/pki/provider.pub" \
  --broker-host 127.0.0.1 --broker-port "$broker_port" \
  --broker-user "$broker_user" --broker-password "$broker_pass" \
  --bound-user "u-1001:demo-user" >"$run/logs/cloud.log" 2>&1 &
pids+=($!)
wait_port "$cloud_port"

cp "$build/app/hestavo_device_tarlo" "$run/bin/"
cat >"$run/agent.conf" <<CONF
SECRECT_KEY=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32)
PROVIDER_PRIVATE_KEY=$(cat "$run/pki/provider.b64")
HESTAVO_URL=https://127.0.0.1:$cloud_port
HESTAVO_CA_FILE=$run/pki/ca.pem
MQTT_CA_FILE=$run/pki/ca.pem
MQTT_BROKER_CN=broker.sandbox.local
MQTT_BROKER_ORG=Sandbox Broker
ENABLE_UI=false
MOONRAKER_URL=127.0.0.1:$(free_port)
CONF
chmod 600 "$run/agent.conf"

run_agent() { # label
  timeout -s INT "$seconds" "$run/bin/hestavo_device_tarlo" -c "$run/agent.conf" \
    >"$run/logs/agent-$1.log" 2>&1 || true
  sed 's/^/    agent | /' "$run/logs/agent-$1.log" | grep -vE 'Reconnecting in|moonraker connection lost' | head -40
}

say "First start: no credentials yet, so the device registers ($seconds s)"
run_agent first
say "The credentials file beside the executable"
ls -l "$run/bin/hestavo-release.dat" 2>/dev/null || echo "    (not written: the broker never accepted the credentials)"
[ -f "$run/bin/hestavo-release.dat" ] && od -A d -t x1 "$run/bin/hestavo-release.dat" | head -3 | sed 's/^/    /'

say "Second start: the credentials file is loaded instead of registering ($seconds s)"
run_agent second
regs=$(grep -c "answered device_register" "$run/logs/cloud.log" || true)
say "The fake cloud answered $regs registration(s) over both starts"
echo "    logs: $run/logs/"
