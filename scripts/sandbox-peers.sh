# Sourced by the scripts that run a whole agent against the sandbox's cloud: starts the TLS
# broker (mosquitto) and the fake cloud API natively on loopback and writes the agent's
# configuration for them.
#   start_sandbox_peers NATIVE_BUILD_DIR RUN_DIR
#     makes RUN_DIR/pki, starts the peers (their logs in RUN_DIR/logs), sets cloud_port,
#     broker_port and peer_pids; stop_sandbox_peers RUN_DIR stops them.
#   sandbox_agent_conf STATE_DIR CA_FILE
#     prints a configuration for an agent that keeps its files in STATE_DIR and trusts CA_FILE
#     (a copy of RUN_DIR/pki/ca.pem where the agent can read it).
sandbox_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")/../tools/sandbox" && pwd)
peer_pids=()

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/"$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

start_sandbox_peers() {
  local native=$1 run=$2 broker_pass
  peers_run=$run
  mkdir -p "$run/logs"
  "$sandbox_dir/pki.sh" "$run/pki" "broker.sandbox.local" "Sandbox Broker"
  chmod 644 "$run"/pki/*.pem
  cloud_port=$(free_port); broker_port=$(free_port)
  broker_pass=$(head -c 12 /dev/urandom | base64 | tr -d '/+=')
  "$sandbox_dir/broker/start_broker.sh" "$run/broker" "$broker_port" "$run/pki/ca.pem" \
    "$run/pki/broker.pem" "$run/pki/broker.key" "device-sandbox:$broker_pass" >/dev/null
  "$native/tools/sandbox/cloud/fake_cloud" --cert "$run/pki/cloud.pem" --key "$run/pki/cloud.key" \
    --port "$cloud_port" --provider-pubkey "$run/pki/provider.pub" \
    --broker-host 127.0.0.1 --broker-port "$broker_port" \
    --broker-user device-sandbox --broker-password "$broker_pass" \
    --bound-user "u-1001:sandbox-user" >"$run/logs/cloud.log" 2>&1 &
  peer_pids+=($!)
  wait_port "$cloud_port"
}

stop_sandbox_peers() {
  local p
  for p in "${peer_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$sandbox_dir/broker/start_broker.sh" --stop "$1/broker" >/dev/null 2>&1 || true
}

sandbox_agent_conf() {
  local state=$1 ca=$2
  cat <<CONF
SECRECT_KEY=$(head -c 24 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 32)
PROVIDER_PRIVATE_KEY=$(cat "$peers_run/pki/provider.b64")
HESTAVO_URL=https://127.0.0.1:$cloud_port
HESTAVO_CA_FILE=$ca
MQTT_CA_FILE=$ca
MQTT_BROKER_CN=broker.sandbox.local
MQTT_BROKER_ORG=Sandbox Broker
ENABLE_UI=false
MOONRAKER_URL=127.0.0.1:$(free_port)
CREDENTIALS_FILE=$state/hestavo-release.dat
DOWNLOAD_DIR=$state/downloads
TIMELAPSE_FRAME_DIR=$state/timelapse_frame
TIMELAPSE_VIDEO_DIR=$state/timelapse_video
CONF
}
